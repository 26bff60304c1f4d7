// Where the detector finds its model: in a bundle's resources, from a folder of
// any name, and in the development layout two levels above the program's source.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "child_process.h"
#include "demo_video.h"
#include "flat_json.h"
#include "path_text.h"
#include "presence/model_location.h"
#include "temp_dir.h"

#include "end_to_end.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

TEST_F(EndToEnd, ABundleFindsItsModelInItsResources) {
  if (has_camera()) GTEST_SKIP() << "this machine has a camera";
  // Quotes, backslash and non-ASCII in the bundle's path must still give valid JSON lines. (A backslash
  // before a space would trip an assertion in a library that Debian's OpenCV loads, before main.)
  const std::string parent = dir_ + "/odd \"name\" it's back\\slash \xC3\xA9t\xC3\xA9";
  const std::string contents = make_bundle(parent);
  const std::string model = contents + "/Resources/" + presence::kModelRelativePath;
  const std::string binary = contents + "/MacOS/presence_detector";

  {  // nothing there
    ChildProcess child({binary}, options_);
    const auto lines = child.read_all_lines();
    ASSERT_EQ(lines.size(), 3u);
    const auto line2 = parse_flat_json(lines[1]);
    const auto line3 = parse_flat_json(lines[2]);
    ASSERT_TRUE(line2 && line3) << lines[1] << "\n" << lines[2];
    EXPECT_EQ(line2->at("info"), "Model path: " + model);
    EXPECT_EQ(line3->at("error"), "Model file not found at " + model);
    EXPECT_EQ(child.wait().code, 1);
  }
  // What else may lie at the model path. Only a regular file is read; a path
  // that cannot be examined (a link loop) counts as absent.
  const std::string socket_path = dir_ + "/socket";
  const struct {
    const char* kind;
    std::function<void()> make;
    int status;
    const char* diagnostic;  // the reason given after the model path; none for status 1
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(model.c_str(), 0600), 0); }, 65, "it is not a regular file"},
      {"socket",
       [&] {  // bound at a short path (a socket's path is limited), then moved into place
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str()),
                   static_cast<int>(sizeof address.sun_path));
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
         ASSERT_EQ(rename(socket_path.c_str(), model.c_str()), 0);
       },
       65, "it is not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(model.c_str(), 0700), 0); }, 65, "it is a directory"},
      {"link loop", [&] { ASSERT_EQ(symlink(model.c_str(), model.c_str()), 0); }, 1, nullptr},
      {"file it may not read",
       [&] {
         std::filesystem::copy_file(kModel, model);
         ASSERT_EQ(chmod(model.c_str(), 0), 0);
       },
       65, "Permission denied"},
      {"garbage", [&] { std::ofstream(model) << "garbage, not a model"; }, 65, "not a TensorFlow Lite model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    if (std::string(c.kind) == "file it may not read" && geteuid() == 0) continue;  // root reads it anyway
    std::filesystem::remove_all(model);
    c.make();
    ChildProcess child({binary}, options_);
    const auto lines = child.read_all_lines(10s);
    const auto exit = child.wait(5s);
    ASSERT_TRUE(exit.exited) << "still starting; killed";
    EXPECT_EQ(exit.code, c.status);
    if (c.status == 1) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(parse_flat_json(lines[2])->at("error"), "Model file not found at " + model);
    } else {
      EXPECT_EQ(lines.size(), 2u);  // lines 1 and 2, no error line
      // One diagnostic, naming the model and why it was not loaded.
      const std::string& diagnostic = child.stderr_text();
      EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
      EXPECT_NE(diagnostic.find(model + ": " + c.diagnostic), std::string::npos) << diagnostic;
    }
  }
  std::filesystem::remove_all(model);
  std::filesystem::copy_file(kModel, model);
  ChildProcess child({binary}, options_);
  const auto lines = child.read_all_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera 0\"}");  // the model loaded
  EXPECT_EQ(child.wait().code, 1);
}

TEST_F(EndToEnd, TheDevelopmentLayoutLooksTwoLevelsAboveTheProgramSource) {
  const std::string model = kDevLayoutRoot + "/" + presence::kModelRelativePath;
  const std::string models = text::parent_directory(model);
  const std::string shown = kDevLayoutRoot + "/src/presence_detector/../../" + presence::kModelRelativePath;
  std::filesystem::remove_all(models);
  std::filesystem::create_directories(kDevLayoutRoot + "/src/presence_detector");
  {
    ChildProcess child({kDevLayoutDetector}, options_);
    EXPECT_EQ(
        child.read_all_lines(),
        (std::vector<std::string>{info("Starting presence detector with camera index 0"), info("Model path: " + shown),
                                  "{\"error\": \"Model file not found at " + shown + "\"}"}));
    EXPECT_EQ(child.wait().code, 1);
  }
  std::filesystem::create_directories(model);
  {
    ChildProcess child({kDevLayoutDetector}, options_);
    EXPECT_EQ(child.read_all_lines().size(), 2u);
    EXPECT_EQ(child.wait().code, 65);
  }
  std::filesystem::remove_all(models);
}

}  // namespace
