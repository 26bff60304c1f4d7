// The stop file as a host meets it: made early, shared, odd things at its path,
// a TMPDIR that moves or cannot hold it, a request that cannot be removed.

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
#include "temp_dir.h"

#include "end_to_end.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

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
  const auto during = read_until(
      child, [](const std::string&) { return false; }, 3s);
  EXPECT_LE(during.size(), 1u);  // at most the window that was open when the frames ran out
  EXPECT_EQ(stop_and_expect_clean_exit(child), (std::vector<std::string>{kStopLine, kExitLine}));
  EXPECT_FALSE(stop_file_exists());
}

// A TMPDIR where the host cannot make the stop file is said once at start-up,
// on standard error, naming it (escaped for a terminal); the status lines stay
// as they are, and only a signal ends the run.
// A TMPDIR where the host cannot make the stop file is said once at start-up,
// on standard error, naming it (escaped for a terminal); the status lines stay
// as they are, and only a signal ends the run.
TEST_F(EndToEnd, ATmpdirThatCannotHoldTheStopFileIsSaidAtStartUp) {
  const std::string not_a_dir = dir_ + "/plain-file";
  std::ofstream(not_a_dir) << "";
  // Root may write in any directory of its own; a process's directory in /proc refuses even root.
  std::string unwritable = dir_ + "/read-only";
  ASSERT_EQ(mkdir(unwritable.c_str(), 0555), 0);
  if (geteuid() == 0) unwritable = "/proc/1";
  const std::string unwritable_said =
      "/presence_detector.stop cannot be made now (its directory, TMPDIR, is not a "
      "directory this user can write in: ";
  const std::string ending = "): until it can, only a signal ends this run\n";
  const struct {
    std::string tmpdir, said, said_last;
  } cases[] = {
      {dir_ + "/gone\x1b[2J",
       dir_ + "/gone\\x1b[2J/presence_detector.stop cannot be made now (its directory, TMPDIR, does not exist" + ending,
       ""},
      {not_a_dir,
       not_a_dir + "/presence_detector.stop can never be seen (TMPDIR " + not_a_dir +
           " is not a directory): only a signal can end this run\n",
       ""},
      {unwritable, unwritable + unwritable_said, ending},  // then the reason, as the system words it
  };
  const std::string path = video();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    ChildProcess::Options options = options_;
    options.set_env["TMPDIR"] = c.tmpdir;
    ChildProcess child({kReplay, path}, options);
    const auto lines = read_until(child, is_score);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), startup_lines());
    child.send_signal(SIGINT);
    const auto rest = child.read_all_lines();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_EQ(child.wait().code, 130);
    const std::string& said = child.stderr_text();
    const std::string first_line = said.substr(0, said.find('\n') + 1);
    EXPECT_EQ(first_line.find("presence_replay: the stop signal file " + c.said), 0u) << said;
    EXPECT_GT(first_line.size(), c.said_last.size());
    EXPECT_EQ(first_line.substr(first_line.size() - c.said_last.size()), c.said_last) << said;
    EXPECT_EQ(said.find("stop signal file", first_line.size()), std::string::npos) << "said once: " << said;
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

}  // namespace
