// The built programs as a host sees them: status lines, exit statuses,
// diagnostics and the stop signal file.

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
#include "flat_json.h"
#include "temp_dir.h"
#include "demo_video.h"

namespace {

using namespace std::chrono_literals;

const std::string kDetector = PD_DETECTOR_BIN;
const std::string kDevLayoutDetector = PD_DEVLAYOUT_BIN;
const std::string kDevLayoutRoot = PD_DEVLAYOUT_ROOT;
const std::string kReplay = PD_REPLAY_BIN;
const std::string kModel = PD_MODEL_PATH;
const std::string kImages = PD_TEST_IMAGE_DIR;
const std::string kSourceModelPath = std::string(PD_PROGRAM_SOURCE_DIR) + "/../../mediapipe/models/blaze_face_short_range.tflite";

const std::string kStopLine = "{\"info\": \"Stop signal detected, exiting gracefully\"}";
const std::string kExitLine = "{\"info\": \"Presence detector exited\"}";

std::string info(const std::string& text) { return "{\"info\": \"" + text + "\"}"; }

// The four lines of a good start-up on camera 0 (the replay's 320x240 video).
std::vector<std::string> startup_lines() {
  return {info("Starting presence detector with camera index 0"), info("Model path: " + kSourceModelPath),
          info("Camera 0 opened successfully"), info("Camera resolution: 320x240")};
}

bool is_resolution_line(const std::string& line) { return line.find("Camera resolution: ") != std::string::npos; }
bool is_score(const std::string& line) { return line.rfind("{\"score\": ", 0) == 0; }

// The lines a run wrote, without the empty ones of a pipe filled before it began.
std::vector<std::string> without_filler(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (!line.empty()) kept.push_back(line);
  return kept;
}

// The environment every run of the detector gets. On macOS, OpenCV would otherwise ask
// for camera permission at each open, and a dialog would wait for someone at the desk.
// Appends to a sanitizer's options as this test was given them.
void add_option(ChildProcess::Options& options, const std::string& variable, const std::string& option) {
  const char* given = std::getenv(variable.c_str());
  options.set_env[variable] = (given && *given ? std::string(given) + ":" : "") + option;
}

ChildProcess::Options detector_options(const std::string& tmpdir) {
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = tmpdir;
  // Runs that reach the sampling loop are locked; the sanitizers' checks
  // that need a new pipe, thread or process cannot work there.
  add_option(options, "ASAN_OPTIONS", "detect_leaks=0");
  add_option(options, "UBSAN_OPTIONS", "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp");
#ifdef __APPLE__
  options.set_env["OPENCV_AVFOUNDATION_SKIP_AUTH"] = "1";
#endif
  return options;
}

// Whether camera 0 opens, as the detector itself finds (no device path tells on every
// system). A stop request waits in advance, so an opened camera ends the run at once.
bool has_camera() {
  static const bool opens = [] {
    TempDir dir("presence-camera-probe");
    std::ofstream(dir.path() + "/presence_detector.stop") << "";
    ChildProcess child({kDetector}, detector_options(dir.path()));
    const auto lines = child.read_all_lines();
    child.wait();
    return std::find(lines.begin(), lines.end(), info("Camera 0 opened successfully")) != lines.end();
  }();
  return opens;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { options_ = detector_options(dir_); }

  std::string stop_path() const { return dir_ + "/presence_detector.stop"; }
  bool stop_file_exists() const {
    struct stat s {};
    return lstat(stop_path().c_str(), &s) == 0;
  }
  void request_stop() const { std::ofstream(stop_path()) << ""; }

  // A bundle in the temporary directory holding a copy of the detector.
  std::string make_bundle(const std::string& parent) {
    const std::string contents = parent + "/PresenceDetector.app/Contents";
    std::filesystem::create_directories(contents + "/MacOS");
    std::filesystem::create_directories(contents + "/Resources/mediapipe/models");
    std::filesystem::copy_file(kDetector, contents + "/MacOS/presence_detector",
                               std::filesystem::copy_options::overwrite_existing);
    return contents;
  }

  std::string video() {
    const std::string path = dir_ + "/faces-then-none.avi";
    EXPECT_TRUE(write_demo_video(path, kImages + "/astronaut.png", kImages + "/coffee.png", 2.0, 2.0));
    return path;
  }

  // Reads lines up to and including the one that `done` accepts.
  std::vector<std::string> read_until(ChildProcess& child, const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (done(*line)) break;
    }
    return lines;
  }

  TempDir temp_{"presence-e2e"};
  const std::string dir_ = temp_.path();
  ChildProcess::Options options_;
};

TEST_F(EndToEnd, WithoutACameraStartUpEndsWithItsErrorLineAndAHint) {
  if (has_camera()) GTEST_SKIP() << "this machine has a camera";
  for (const bool log_asked : {false, true}) {
    SCOPED_TRACE(log_asked ? "OPENCV_LOG_LEVEL=WARNING" : "OPENCV_LOG_LEVEL unset");
    ChildProcess::Options options = options_;
    if (log_asked) {
      options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";
    } else {
      options.unset_env = {"OPENCV_LOG_LEVEL"};
    }
    ChildProcess child({kDetector}, options);
    EXPECT_EQ(child.read_all_lines(),
              (std::vector<std::string>{info("Starting presence detector with camera index 0"),
                                        info("Model path: " + kSourceModelPath),
                                        "{\"error\": \"Could not open camera 0\"}"}));
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    // The hint, one line; OpenCV's own warning about the open only when its log is asked for.
    const std::string& diagnostics = child.stderr_text();
    if (log_asked) {
#ifndef __APPLE__  // V4L2 warns of a device it cannot open
      EXPECT_NE(diagnostics.find("[ WARN"), std::string::npos) << diagnostics;
#endif
      continue;
    }
    EXPECT_EQ(diagnostics.rfind("presence_detector: ", 0), 0u) << diagnostics;
#ifdef __APPLE__
    EXPECT_NE(diagnostics.find("Privacy & Security > Camera"), std::string::npos) << diagnostics;
#else
    EXPECT_NE(diagnostics.find("/dev/video"), std::string::npos) << diagnostics;
#endif
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
  }
}

TEST_F(EndToEnd, TheCameraIndexArgument) {
  if (has_camera()) GTEST_SKIP() << "this machine has a camera";
  const struct {
    std::vector<std::string> args;
    int index;  // INT_MIN: refused
  } cases[] = {{{}, 0},        {{"007", "x"}, 7}, {{" -1 "}, -1}, {{"+3"}, 3},
               {{"abc"}, INT_MIN}, {{"1.5"}, INT_MIN}, {{"99999999999"}, INT_MIN}, {{""}, INT_MIN}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kDetector};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : "'" + c.args[0] + "'");
    ChildProcess child(argv, options_);
    const auto lines = child.read_all_lines();
    const auto exit = child.wait();
    ASSERT_TRUE(exit.exited);
    if (c.index == INT_MIN) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(exit.code, 2);
      EXPECT_NE(child.stderr_text().find("'" + c.args[0] + "'"), std::string::npos) << child.stderr_text();
      EXPECT_NE(child.stderr_text().find("usage"), std::string::npos);
    } else {
      const std::string index = std::to_string(c.index);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], info("Starting presence detector with camera index " + index));
      EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera " + index + "\"}");
      EXPECT_EQ(exit.code, 1);
    }
  }
}

TEST_F(EndToEnd, ABundleFindsItsModelInItsResources) {
  if (has_camera()) GTEST_SKIP() << "this machine has a camera";
  // Quotes, backslash and non-ASCII in the bundle's path must still give valid JSON lines. (A backslash
  // before a space would trip an assertion in a library that Debian's OpenCV loads, before main.)
  const std::string parent = dir_ + "/odd \"name\" it's back\\slash \xC3\xA9t\xC3\xA9";
  const std::string contents = make_bundle(parent);
  const std::string model = contents + "/Resources/mediapipe/models/blaze_face_short_range.tflite";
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
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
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
  const std::string models = kDevLayoutRoot + "/mediapipe/models";
  const std::string model = models + "/blaze_face_short_range.tflite";
  const std::string shown = kDevLayoutRoot + "/src/presence_detector/../../mediapipe/models/blaze_face_short_range.tflite";
  std::filesystem::remove_all(models);
  std::filesystem::create_directories(kDevLayoutRoot + "/src/presence_detector");
  {
    ChildProcess child({kDevLayoutDetector}, options_);
    EXPECT_EQ(child.read_all_lines(),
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

TEST_F(EndToEnd, AHostThatIsGoneOrAFullDeviceGivesAFailureStatusNotASignal) {
  ChildProcess::Options unread = options_;
  unread.stdout_unread = true;
  std::vector<ChildProcess::Options> hosts = {unread};
  struct stat device {};
  if (stat("/dev/full", &device) == 0) {  // Linux only
    hosts.push_back(options_);
    hosts.back().stdout_path = "/dev/full";
  }
  for (const auto& options : hosts) {
    ChildProcess child({kDetector}, options);
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
    EXPECT_EQ(exit.code, 74);
    EXPECT_NE(child.stderr_text().find("status line"), std::string::npos) << child.stderr_text();
  }
}

TEST_F(EndToEnd, ReplayScoresFacesThenNoneAndStopsOnRequest) {
  ChildProcess child({kReplay, video()}, options_);
  const auto startup = read_until(child, is_resolution_line);
  ASSERT_EQ(startup, startup_lines());
  // Faces first, then none; windows that straddle the change lie in between.
  const auto faces = read_until(child, [](const std::string& l) { return l == "{\"score\": 100.0, \"present\": true}"; });
  ASSERT_FALSE(faces.empty());
  EXPECT_EQ(faces.back(), "{\"score\": 100.0, \"present\": true}");
  const auto none = read_until(child, [](const std::string& l) { return l == "{\"score\": 0.0, \"present\": false}"; });
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back(), "{\"score\": 0.0, \"present\": false}");
  for (const std::string& line : none) {
    const auto parsed = parse_flat_json(line);
    ASSERT_TRUE(parsed && parsed->count("score") && parsed->count("present")) << line;
  }

  request_stop();
  const auto requested = std::chrono::steady_clock::now();
  const auto rest = child.read_all_lines();
  const auto exit = child.wait();
  const auto latency = std::chrono::steady_clock::now() - requested;
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2], kStopLine);
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_LE(rest.size(), 3u);  // at most one score line sent before the stop test
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(stop_file_exists());
  EXPECT_LT(latency, 3s);
}

// The signals a host, a terminal or a service manager sends to end a run.
const struct InterruptingSignal {
  int number;
  const char* name;
} kInterruptingSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

TEST_F(EndToEnd, AnInterruptDuringTheLoopEndsWithTheExitLineAndStatus128PlusTheSignal) {
  const std::string path = video();
  for (const auto& interrupt : kInterruptingSignals) {
    SCOPED_TRACE(interrupt.name);
    ChildProcess child({kReplay, path}, options_);
    const auto lines = read_until(child, is_score);
    ASSERT_FALSE(lines.empty());
    child.send_signal(interrupt.number);
    const auto rest = child.read_all_lines();
    const auto exit = child.wait();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
    EXPECT_EQ(exit.code, 128 + interrupt.number);
    EXPECT_NE(child.stderr_text().find(std::string("interrupted (") + interrupt.name + ")"), std::string::npos)
        << child.stderr_text();
  }
}

TEST_F(EndToEnd, AHostThatClosesItsEndDuringTheLoopGetsCleanUpAndAFailureStatus) {
  ChildProcess child({kReplay, video()}, options_);
  const auto lines = read_until(child, is_score);
  ASSERT_FALSE(lines.empty());
  child.close_stdout();
  request_stop();
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
  EXPECT_EQ(exit.code, 74);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(EndToEnd, ReplayOfAFileThatCannotBeOpenedIsACameraThatDoesNotOpen) {
  const std::string unreadable = dir_ + "/clip.mp4";
  std::ofstream(unreadable) << "not a video the build can decode";
  for (const std::string& path : {dir_ + "/missing.avi", unreadable}) {
    SCOPED_TRACE(path);
    ChildProcess child({kReplay, path, "4"}, options_);
    const auto lines = child.read_all_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], info("Starting presence detector with camera index 4"));
    EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera 4\"}");
    EXPECT_EQ(child.wait().code, 1);
    // The diagnostic names the file and what the build can read instead.
    EXPECT_NE(child.stderr_text().find("cannot read " + path + "; this build reads"), std::string::npos)
        << child.stderr_text();
    EXPECT_NE(child.stderr_text().find("MJPG AVI"), std::string::npos) << child.stderr_text();
    EXPECT_NE(child.stderr_text().find("image sequences"), std::string::npos) << child.stderr_text();
  }
}

TEST_F(EndToEnd, ReplayOfAnImageSequenceScoresItsFaces) {
  const std::string frames = dir_ + "/frames";
  ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
  const cv::Mat face = cv::imread(kImages + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  for (int i = 0; i < 5; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.jpg", i);
    ASSERT_TRUE(cv::imwrite(frames + name, face));
  }
  ChildProcess child({kReplay, frames + "/%04d.jpg"}, options_);
  const auto lines = read_until(child, is_score);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[lines.size() - 2], info("Camera resolution: 512x512"));
  EXPECT_EQ(lines.back(), "{\"score\": 100.0, \"present\": true}");
  request_stop();
  const auto rest = child.read_all_lines();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_EQ(child.wait().code, 0);
}

// --- Faults and odd stop files, as a host meets them ---

TEST_F(EndToEnd, AStopFileCreatedDuringStartUpStopsAtTheFirstTest) {
  options_.stdout_full = true;
  ChildProcess child({kReplay, video()}, options_);
  std::this_thread::sleep_for(500ms);
  request_stop();
  const auto lines = without_filler(child.read_all_lines());
  std::vector<std::string> expected = startup_lines();
  expected.insert(expected.end(), {kStopLine, kExitLine});
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(EndToEnd, AHostThatClosesItsEndDuringStartUpGetsAFailureStatus) {
  ChildProcess child({kReplay, video()}, options_);
  ASSERT_TRUE(child.read_line());
  child.close_stdout();
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
  EXPECT_EQ(exit.code, 74);
}

TEST_F(EndToEnd, OddThingsAtTheStopPathWhileSampling) {
  ChildProcess child({kReplay, video()}, options_);
  auto next_score = [&] { return read_until(child, is_score, 10s); };
  ASSERT_FALSE(next_score().empty());

  // Created and removed again between two stop tests: not seen, sampling goes on.
  request_stop();
  ASSERT_EQ(unlink(stop_path().c_str()), 0);
  auto lines = next_score();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_score(lines.back()));

  // A link to nothing is no stop request and is left alone.
  const std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), stop_path().c_str()), 0);
  lines = next_score();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(is_score(lines.back()));

  if (geteuid() == 0) {
    // Another user's file, once the link leads to it, is no stop request either.
    std::ofstream(target) << "";
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown(stop_path().c_str(), 65534, 65534), 0);
    lines = next_score();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(is_score(lines.back()));
    ASSERT_EQ(lchown(stop_path().c_str(), 0, 0), 0);
  } else {
    std::ofstream(target) << "";
  }

  // Our link to a file stops the run; the link goes, the file stays.
  const auto rest = child.read_all_lines();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_FALSE(stop_file_exists());
  struct stat s {};
  EXPECT_EQ(stat(target.c_str(), &s), 0);
}

TEST_F(EndToEnd, ADirectoryAtTheStopPathStopsEveryRunAndStays) {
  ASSERT_EQ(mkdir(stop_path().c_str(), 0700), 0);
  for (int run = 0; run < 2; ++run) {
    ChildProcess child({kReplay, video()}, options_);
    const auto lines = child.read_all_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], kStopLine);
    EXPECT_EQ(child.wait().code, 0);
    EXPECT_TRUE(stop_file_exists());
  }
}

TEST_F(EndToEnd, TwoDetectorsShareOneStopFile) {
  // Written once: rewriting a video that a replay is playing loses it frames.
  const std::string path = video();
  ChildProcess first({kReplay, path}, options_);
  ChildProcess second({kReplay, path}, options_);
  ASSERT_FALSE(read_until(first, is_score).empty());
  ASSERT_FALSE(read_until(second, is_score).empty());
  request_stop();
  // Whichever tests first stops; the other may have missed the request by then.
  const auto first_rest = first.read_all_lines(5s);
  ASSERT_FALSE(first_rest.empty());
  if (first_rest.back() != kExitLine) request_stop();
  auto second_rest = second.read_all_lines(5s);
  if (second_rest.empty() || second_rest.back() != kExitLine) {
    request_stop();
    const auto more = second.read_all_lines(5s);
    second_rest.insert(second_rest.end(), more.begin(), more.end());
  }
  EXPECT_EQ(first.wait().code, 0);
  EXPECT_EQ(second.wait().code, 0);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(EndToEnd, ACameraThatVanishesMidRunSendsNoMoreScoresButStillStops) {
  const std::string path = dir_ + "/short.avi";
  ASSERT_TRUE(write_demo_video(path, kImages + "/astronaut.png", kImages + "/coffee.png", 1.0, 0.0));
  ChildProcess child({kReplay, path}, options_);
  ASSERT_FALSE(read_until(child, is_score).empty());
  ASSERT_EQ(unlink(path.c_str()), 0);  // the replay cannot start the video again: no more frames
  const auto during = read_until(child, [](const std::string&) { return false; }, 3s);
  EXPECT_LE(during.size(), 1u);  // at most the window that was open when the frames ran out
  request_stop();
  const auto rest = child.read_all_lines();
  EXPECT_EQ(rest, (std::vector<std::string>{kStopLine, kExitLine}));
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(EndToEnd, ATmpdirThatCannotHoldTheStopFileNeverStopsTheRun) {
  const std::string not_a_dir = dir_ + "/plain-file";
  std::ofstream(not_a_dir) << "";
  for (const std::string& tmpdir : {dir_ + "/does-not-exist", not_a_dir}) {
    SCOPED_TRACE(tmpdir);
    ChildProcess::Options options = options_;
    options.set_env["TMPDIR"] = tmpdir;
    ChildProcess child({kReplay, video()}, options);
    ASSERT_FALSE(read_until(child, is_score).empty());
    child.send_signal(SIGINT);
    const auto rest = child.read_all_lines();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_EQ(child.wait().code, 130);
    // A directory that is not there yet may still be made; a file never becomes one.
    EXPECT_EQ(child.stderr_text().find("only a signal can end this run") != std::string::npos, tmpdir == not_a_dir)
        << child.stderr_text();
  }
}

// The stop file is resolved when it is removed, not when the lock is made.
TEST_F(EndToEnd, AStopFileInATmpdirRepointedDuringTheRunIsRemoved) {
  const std::string link = dir_ + "/tmpdir", first = dir_ + "/first", second = dir_ + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
  ChildProcess::Options options = options_;
  options.set_env["TMPDIR"] = link;
  ChildProcess child({kReplay, video()}, options);
  ASSERT_FALSE(read_until(child, is_score).empty());
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.c_str(), link.c_str()), 0);
  std::ofstream(second + "/presence_detector.stop") << "";
  const auto rest = child.read_all_lines();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2], kStopLine);
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_EQ(child.wait().code, 0);
  struct stat entry {};
  EXPECT_NE(lstat((second + "/presence_detector.stop").c_str(), &entry), 0) << child.stderr_text();
  EXPECT_EQ(child.stderr_text().find("cannot remove"), std::string::npos) << child.stderr_text();
}

// A stop path past PATH_MAX, which the host creates relative to its directory,
// is tested and removed the same way.
TEST_F(EndToEnd, ATmpdirNearThePathLimitStillStopsTheRunAndLosesItsStopFile) {
  std::string tmpdir = dir_;
  while (tmpdir.size() + 2 <= PATH_MAX - 4) {
    tmpdir += "/" + std::string(std::min<size_t>(200, PATH_MAX - 4 - tmpdir.size() - 1), 'd');
    ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
  }
  const int dir_fd = open(tmpdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ChildProcess::Options options = options_;
  options.set_env["TMPDIR"] = tmpdir;
  ChildProcess child({kReplay, video()}, options);
  ASSERT_FALSE(read_until(child, is_score).empty());
  close(openat(dir_fd, "presence_detector.stop", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const auto rest = child.read_all_lines();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_EQ(child.wait().code, 0) << child.stderr_text();
  struct stat entry {};
  EXPECT_NE(fstatat(dir_fd, "presence_detector.stop", &entry, AT_SYMLINK_NOFOLLOW), 0);
  close(dir_fd);
}

// A directory at the stop path is obeyed but stays: the host is told so, and why it matters.
TEST_F(EndToEnd, AStopRequestThatCannotBeRemovedIsReported) {
  ChildProcess child({kReplay, video()}, options_);
  ASSERT_FALSE(read_until(child, is_score).empty());
  ASSERT_EQ(mkdir(stop_path().c_str(), 0700), 0);
  const auto rest = child.read_all_lines();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest[rest.size() - 2], kStopLine);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_TRUE(stop_file_exists());
  EXPECT_NE(child.stderr_text().find("presence_replay: the stop request " + stop_path() +
                                     " is a directory, which is not removed: the next run with this TMPDIR will "
                                     "stop at once"),
            std::string::npos)
      << child.stderr_text();
}

// --- The lock after start-up ---

#ifdef __linux__
// A line of /proc/PID/status, such as "Seccomp:\t2".
std::string proc_status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line;
  return "";
}
#endif

// A pipe whose writing end the child inherits; true once that end is closed everywhere.
struct InheritedPipe {
  InheritedPipe() {
    EXPECT_EQ(pipe(ends), 0);  // no close-on-exec: the child gets the writing end
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  }
  ~InheritedPipe() { close(ends[0]); }
  void close_ours() { close(ends[1]); }
  bool closed_by_everyone() const {
    pollfd readable{ends[0], POLLIN, 0};
    char c;
    return poll(&readable, 1, 2000) == 1 && read(ends[0], &c, 1) == 0;
  }
  int ends[2] = {-1, -1};
};

TEST_F(EndToEnd, TheReplayRunsLockedAfterTheResolutionLineWithNoInheritedDescriptor) {
  InheritedPipe inherited;
  ChildProcess child({kReplay, video()}, options_);
  inherited.close_ours();
  const auto startup = read_until(child, is_resolution_line);
  ASSERT_EQ(startup.size(), 4u);
  ASSERT_FALSE(read_until(child, is_score).empty());
#ifdef __linux__
  EXPECT_EQ(proc_status_line(child.pid(), "Seccomp"), "Seccomp:\t2");
  EXPECT_EQ(proc_status_line(child.pid(), "NoNewPrivs"), "NoNewPrivs:\t1");
#endif
  EXPECT_TRUE(inherited.closed_by_everyone());
  // Locked, it still stops as asked and removes the stop file.
  request_stop();
  const auto rest = child.read_all_lines();
  ASSERT_GE(rest.size(), 2u);
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_EQ(child.wait().code, 0);
  EXPECT_FALSE(stop_file_exists());
}

#ifdef __linux__
// The stop file remover holds none of the host's pipes and ends with the
// detector, even one killed outright.
TEST_F(EndToEnd, TheRemoverEndsWithAKilledDetectorAndHoldsNoPipeOfTheHost) {
  ChildProcess child({kReplay, video()}, options_);
  ASSERT_FALSE(read_until(child, is_score).empty());
  std::ifstream children_file("/proc/" + std::to_string(child.pid()) + "/task/" + std::to_string(child.pid()) +
                              "/children");
  pid_t remover = -1;
  ASSERT_TRUE(children_file >> remover);
  child.send_signal(SIGKILL);
  const auto started = std::chrono::steady_clock::now();
  child.read_all_lines(5s);  // the end of standard output: nobody else holds the pipe
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(child.wait().exited);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat_file("/proc/" + std::to_string(remover) + "/stat");
    std::string pid_text, name, state;
    gone = !(stat_file >> pid_text >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}
#endif

TEST_F(EndToEnd, TheDetectorClosesInheritedDescriptorsBeforeItsFirstLine) {
  InheritedPipe inherited;
  options_.stdout_full = true;  // the first status line waits until the host reads
  ChildProcess child({kDetector}, options_);
  inherited.close_ours();
  EXPECT_TRUE(inherited.closed_by_everyone());
#ifdef __linux__
  EXPECT_EQ(proc_status_line(child.pid(), "Seccomp"), "Seccomp:\t0");  // start-up itself runs unlocked
#endif
  child.read_all_lines();
  child.wait();
}

// --- A careless or hostile host ---

TEST_F(EndToEnd, ClosedStandardDescriptorsKeepLibraryOutputOffTheStatusLines) {
  options_.set_env["OPENCV_LOG_LEVEL"] = "INFO";  // OpenCV then prints to fd 1 as well as fd 2
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("fd " + std::to_string(fd) + " closed");
    ChildProcess::Options options = options_;
    options.closed_fds = {fd};
    request_stop();  // stops at the first test: the lines are exactly known
    ChildProcess child({kReplay, video()}, options);
    const auto lines = child.read_all_lines();
    const auto exit = child.wait();
    ASSERT_TRUE(exit.exited);
    if (fd == STDOUT_FILENO) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(exit.code, 74);
      EXPECT_NE(child.stderr_text().find("status line"), std::string::npos) << child.stderr_text();
      continue;
    }
    for (const auto& line : lines) EXPECT_TRUE(parse_flat_json(line)) << line;
    auto expected = startup_lines();
    expected.insert(expected.end(), {kStopLine, kExitLine});
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(exit.code, 0);
  }
}

TEST_F(EndToEnd, AnInterruptEndsAWriteThatTheHostDoesNotRead) {
  // The host stops reading during start-up (the first line blocks) or during
  // sampling, and asks for a stop that the blocked detector cannot see.
  const struct {
    bool during_startup;
    InterruptingSignal interrupt;
  } cases[] = {{true, kInterruptingSignals[0]},
               {false, kInterruptingSignals[0]},
               {false, kInterruptingSignals[1]},
               {false, kInterruptingSignals[2]}};
  const std::string path = video();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.during_startup ? "during start-up, " : "during sampling, ") + c.interrupt.name);
    ChildProcess::Options options = options_;
    options.stdout_full = c.during_startup;
    options.stdout_fillable = !c.during_startup;
    ChildProcess child({kReplay, path}, options);
    if (c.during_startup) {
      std::this_thread::sleep_for(1s);
    } else {
      ASSERT_FALSE(read_until(child, is_score).empty());
      child.fill_stdout();
      request_stop();
      std::this_thread::sleep_for(1500ms);  // a score line or the stop line is blocked by now
    }
    child.send_signal(c.interrupt.number);
    const auto exit = child.wait(2s);
    ASSERT_TRUE(exit.exited) << "still blocked a second after the interrupt";
    EXPECT_EQ(exit.code, 128 + c.interrupt.number);
    EXPECT_NE(child.stderr_text().find("interrupt"), std::string::npos) << child.stderr_text();
    // Nothing more came through: the blocked line was given up, and the exit
    // line, for which the pipe had no room, was not waited for.
    EXPECT_EQ(without_filler(child.read_all_lines(5s)), std::vector<std::string>{});
    if (!c.during_startup) {
      EXPECT_FALSE(stop_file_exists());  // clean-up ran: the next run does not stop at once
    }
  }
}

// CPU time a running process has used so far, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // the name may hold spaces
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (values.size() < 13) return -1.0;
  // utime and stime, fields 14 and 15 of the line, in clock ticks.
  return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The host's standard error: a pipe that the test holds, full before the run
// begins, read (if at all) only once the run has ended.
struct FullStandardError {
  explicit FullStandardError(bool nonblocking) {
    EXPECT_EQ(pipe(ends), 0);
    for (const int fd : ends) fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(ends[1], F_GETFL);
    fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filler(512, '.');
    for (const size_t piece : {filler.size(), size_t{1}})
      while (write(ends[1], filler.data(), piece) > 0) {
      }
    fcntl(ends[1], F_SETFL, nonblocking ? flags | O_NONBLOCK : flags);
  }
  ~FullStandardError() {
    close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
  }
  // What came after the filler, once every writer has gone (the test's own end is closed here).
  std::string text_after_filler() {
    close(ends[1]);
    ends[1] = -1;
    std::string text;
    char buffer[4096];
    for (pollfd p{ends[0], POLLIN, 0}; poll(&p, 1, 5000) == 1;) {
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    const size_t start = text.find_first_not_of('.');
    return start == std::string::npos ? "" : text.substr(start);
  }
  int ends[2] = {-1, -1};
};

// Every frame makes the JPEG decoder warn on standard error, as with a webcam that drops data:
// an end-of-image marker is written over the middle of each frame's entropy-coded data.
std::string write_warning_video(const std::string& path) {
  EXPECT_TRUE(write_demo_video(path, kImages + "/astronaut.png", kImages + "/coffee.png", 2.0, 2.0));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start_of_scan("\xff\xda", 2), end_of_image("\xff\xd9", 2);
  int frames = 0;
  for (size_t at = bytes.find(start_of_scan); at != std::string::npos; at = bytes.find(start_of_scan, at)) {
    const size_t header = static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    const size_t data = at + 2 + header;
    const size_t end = bytes.find(end_of_image, data);
    if (end == std::string::npos) break;
    bytes.replace((data + end) / 2, 2, end_of_image);
    at = end + 2;
    ++frames;
  }
  EXPECT_EQ(frames, 60);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_F(EndToEnd, AGoodRunSaysNothingOnStandardErrorButItsOwnLinesUnlessOpenCvsLogIsAskedFor) {
  const std::string video = write_warning_video(dir_ + "/warning-frames.avi");
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "OPENCV_LOG_LEVEL=WARNING" : "OPENCV_LOG_LEVEL unset");
    ChildProcess::Options options = options_;
    if (asked) {
      options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";
    } else {
      options.unset_env = {"OPENCV_LOG_LEVEL"};
    }
    ChildProcess child({kReplay, video}, options);
    ASSERT_FALSE(read_until(child, is_score).empty());
    request_stop();
    child.read_all_lines();
    EXPECT_EQ(child.wait().code, 0);
    const std::string& diagnostics = child.stderr_text();
    if (asked) {
      EXPECT_NE(diagnostics.find("libjpeg: Corrupt JPEG data: premature end of data segment"), std::string::npos)
          << diagnostics;
    } else {
      EXPECT_EQ(diagnostics.rfind("presence_replay: delivered ", 0), 0u) << diagnostics;
      EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
    }
  }
}

TEST_F(EndToEnd, AStandardErrorThatIsNeverReadCannotHoldUpTheDetector) {
  const std::string video = write_warning_video(dir_ + "/warning-frames.avi");
  const struct {
    const char* what;
    bool nonblocking;  // the host's description, which must stay as it is
    bool stop;         // else SIGINT
  } cases[] = {{"stop", false, true}, {"SIGINT", false, false}, {"SIGINT, non-blocking", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FullStandardError err(c.nonblocking);
    const int host_flags = fcntl(err.ends[1], F_GETFL);
    ChildProcess::Options options = options_;
    options.stderr_fd = err.ends[1];
    options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";  // the decoder's warning at every frame shows
    ChildProcess child({kReplay, video}, options);
    ASSERT_EQ(read_until(child, is_resolution_line), startup_lines());
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(read_until(child, is_score, 3s).empty()) << "score line " << i;
    const auto asked = std::chrono::steady_clock::now();
    if (c.stop) {
      request_stop();
    } else {
      child.send_signal(SIGINT);
    }
    const auto rest = child.read_all_lines(5s);
    const auto exit = child.wait(5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(exit.exited) << "killed";
    EXPECT_EQ(exit.code, c.stop ? 0 : 130);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    if (c.stop) {
      EXPECT_EQ(rest[rest.size() - 2], kStopLine);
      EXPECT_LE(rest.size(), 3u);  // at most one score line before the stop test
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_LT(took, 500ms);
    }
    EXPECT_EQ(fcntl(err.ends[1], F_GETFL), host_flags);
    if (c.nonblocking) {  // read late, yet nothing of the end is lost
      const std::string text = err.text_after_filler();
      EXPECT_NE(text.find("presence_replay: interrupted (SIGINT)\n"), std::string::npos) << text;
      EXPECT_NE(text.find("presence_replay: delivered "), std::string::npos) << text;
    }
  }
}

TEST_F(EndToEnd, ANonBlockingPipeReadLateLosesNoLine) {
  options_.stdout_full = true;
  options_.stdout_nonblocking = true;
  ChildProcess child({kReplay, video()}, options_);
  // Its first line waits for room; waiting must not keep a core busy.
  std::this_thread::sleep_for(300ms);
  const double cpu_before = process_cpu_seconds(child.pid());
  std::this_thread::sleep_for(700ms);
  EXPECT_LT(process_cpu_seconds(child.pid()) - cpu_before, 0.07) << "CPU seconds while waiting 0.7 s for room";
  auto lines = without_filler(read_until(child, is_score));
  request_stop();
  const auto rest = child.read_all_lines();
  lines.insert(lines.end(), rest.begin(), rest.end());
  const auto exit = child.wait();
  EXPECT_EQ(exit.code, 0) << child.stderr_text();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), startup_lines());
  for (size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_TRUE(is_score(lines[i])) << lines[i];
  EXPECT_EQ(lines[lines.size() - 2], kStopLine);
  EXPECT_EQ(lines.back(), kExitLine);
}

TEST_F(EndToEnd, AnInterruptInheritedBlockedStillInterruptsButInheritedIgnoredStaysIgnored) {
  const std::string path = video();
  for (const auto& interrupt : kInterruptingSignals) {
    for (const bool blocked : {true, false}) {
      SCOPED_TRACE(std::string(interrupt.name) + (blocked ? " blocked" : " ignored"));
      ChildProcess::Options options = options_;
      (blocked ? options.blocked_signals : options.ignored_signals).push_back(interrupt.number);
      ChildProcess child({kReplay, path}, options);
      ASSERT_FALSE(read_until(child, is_score).empty());
      child.send_signal(interrupt.number);
      if (!blocked) {
        ASSERT_FALSE(read_until(child, is_score, 5s).empty()) << "the run did not go on";
        request_stop();
      }
      const auto rest = child.read_all_lines(10s);
      const auto exit = child.wait();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), kExitLine);
      EXPECT_EQ(exit.code, blocked ? 128 + interrupt.number : 0);
    }
  }
}

TEST_F(EndToEnd, ABadArgumentIsShownWithControlCharactersEscaped) {
  const struct {
    const char* argument;
    const char* shown;
  } cases[] = {{"\x1b]0;owned\x07\x1b[2J", "'\\x1b]0;owned\\x07\\x1b[2J'"},
               {"1\n2\r\x7f", "'1\\x0a2\\x0d\\x7f'"},
               {"\xc2\x9b" "31m", "'\\xc2\\x9b31m'"},  // CSI as a C1 control
               {"a\\x1b", "'a\\\\x1b'"}};             // a backslash shown as such cannot pass for an escape
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.shown);
    ChildProcess child({kDetector, test_case.argument}, options_);
    EXPECT_TRUE(child.read_all_lines().empty());
    EXPECT_EQ(child.wait().code, 2);
    const std::string& diagnostic = child.stderr_text();
    EXPECT_NE(diagnostic.find(test_case.shown), std::string::npos) << diagnostic;
    const auto raw = [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 && c != '\n') || c >= 0x7F;
    };
    EXPECT_EQ(std::count_if(diagnostic.begin(), diagnostic.end(), raw), 0) << diagnostic;
  }
}

double cpu_seconds(const struct rusage& usage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// An unplugged camera fails every read at once. The detector paces its
// retries, still obeys a stop, and after 5 s without a frame ends the run.
TEST_F(EndToEnd, ACameraThatStopsDeliveringEndsTheRunAfterFiveSecondsWithoutSpinning) {
  const struct {
    const char* what;
    const char* unplug_after;
    bool scores_first;
    std::optional<std::chrono::milliseconds> stop_after;  // counted from the resolution line
    int status;
    std::chrono::milliseconds shortest_run;  // from the start of the program
  } cases[] = {
      {"unplugged after 2 s", "2", true, std::nullopt, 74, 6500ms},
      {"no frame ever", "0", false, std::nullopt, 74, 5000ms},
      {"stopped while no frame comes", "0", false, 2000ms, 0, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    ChildProcess child({kReplay, "--unplug-after", c.unplug_after, video()}, options_);
    EXPECT_EQ(read_until(child, is_resolution_line), startup_lines());
    if (c.scores_first) {
      ASSERT_FALSE(read_until(child, is_score).empty());
    }
    auto stop_requested = std::chrono::steady_clock::now();
    if (c.stop_after) {
      std::this_thread::sleep_for(*c.stop_after);
      request_stop();
      stop_requested = std::chrono::steady_clock::now();
    }
    const auto rest = child.read_all_lines(20s);
    const auto exit = child.wait(5s);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.status) << child.stderr_text();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_GE(ended - started, c.shortest_run);
    if (c.stop_after) {
      EXPECT_EQ(rest, (std::vector<std::string>{kStopLine, kExitLine}));
      EXPECT_LT(ended - stop_requested, 1s);  // retries are paced at most 100 ms apart
    } else {
      // Score lines until the frames stopped, none after: the exit line ends the run.
      for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_TRUE(c.scores_first && is_score(rest[i])) << rest[i];
      EXPECT_LT(ended - started, c.shortest_run + 5s);
      EXPECT_NE(child.stderr_text().find("camera 0 delivered no frame for 5 seconds"), std::string::npos)
          << child.stderr_text();
    }
    // A camera that fails at once must not keep a core busy: a tenth of one
    // is a loose bound (the retries themselves cost next to nothing).
    const double wall = std::chrono::duration<double>(ended - started).count();
    EXPECT_LT(cpu_seconds(exit.usage), 0.1 * wall) << "CPU seconds over " << wall << " s";
  }
}

TEST_F(EndToEnd, ReplayOfAFifoIsACameraThatDoesNotOpen) {
  const std::string fifo = dir_ + "/video.avi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess child({kReplay, fifo}, options_);
  const auto lines = child.read_all_lines(10s);
  const auto exit = child.wait(5s);
  ASSERT_TRUE(exit.exited) << "blocked on the FIFO; killed";
  EXPECT_EQ(exit.code, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera 0\"}");
}

}  // namespace
