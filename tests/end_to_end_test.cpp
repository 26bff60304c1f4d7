// The built programs as a host sees them in a run: start-up, its failures and
// its argument, scores, stops, interrupts, and a camera that stops delivering.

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

// The versions as the build gives them (CMake's project version, the protocol's).
constexpr const char* kUsageLine =
    "usage: presence_detector [camera_index] (version " PD_VERSION ", host protocol " PD_PROTOCOL_VERSION ")";

TEST_F(EndToEnd, WithoutACameraStartUpEndsWithItsErrorLineAndAHint) {
  // The expected lines hold only where camera 0 fails to open; with a real camera the program
  // would go on to deliver scores.
  if (has_camera()) GTEST_SKIP() << "this machine has a camera";
  for (const bool log_asked : {false, true}) {
    SCOPED_TRACE(log_asked ? "OPENCV_LOG_LEVEL=WARNING" : "OPENCV_LOG_LEVEL unset");
    // A copy of the fixture's options, so that the change to the environment stays within this
    // pass.
    ChildProcess::Options options = options_;
    if (log_asked) {
      options.set_env["OPENCV_LOG_LEVEL"] = "WARNING";
    } else {
      options.unset_env = {"OPENCV_LOG_LEVEL"};
    }
    ChildProcess child({kDetector}, options);
    // stdout carries exactly these three lines, whether or not the log is asked for; the hint and
    // OpenCV's warnings belong to stderr.
    EXPECT_EQ(child.read_all_lines(), (std::vector<std::string>{info("Starting presence detector with camera index 0"),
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
      // With the log on, OpenCV's lines share stderr with the hint, so the prefix and the line
      // count below would not hold.
      continue;
    }
    // The hint must be the very first thing on stderr, which a stray library message ahead of it
    // would break.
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
  // INT_MIN marks a refused argument and is no index in the accepted cases. Accepted are leading
  // zeros, a sign and surrounding blanks, and a second argument is ignored; letters, a fraction,
  // an empty argument and a number too large are refused.
  const struct {
    std::vector<std::string> args;
    int index;  // INT_MIN: refused
  } cases[] = {{{}, 0},
               {{"007", "x"}, 7},
               {{" -1 "}, -1},
               {{"+3"}, 3},
               {{"abc"}, INT_MIN},
               {{"1.5"}, INT_MIN},
               {{"99999999999999999999"}, INT_MIN},
               {{""}, INT_MIN}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kDetector};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : "'" + c.args[0] + "'");
    ChildProcess child(argv, options_);
    const auto lines = child.read_all_lines();
    const auto exit = child.wait();
    ASSERT_TRUE(exit.exited);
    // A refusal comes before the first status line, so stdout stays empty and the status is 2,
    // against 1 for a camera that does not open.
    if (c.index == INT_MIN) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(exit.code, 2);
      // The twenty nines exceed even an unsigned 64-bit integer (about 1.8e19). Such an argument
      // is well formed, so it gets a message of its own.
      const std::string problem =
          c.args[0] == "99999999999999999999" ? "is an integer out of range" : "is not an integer";
      EXPECT_NE(child.stderr_text().find("'" + c.args[0] + "' " + problem), std::string::npos) << child.stderr_text();
      EXPECT_NE(child.stderr_text().find(kUsageLine), std::string::npos) << child.stderr_text();
    } else {
      // The program prints the parsed number and not the text it was given: "007" must appear as 7
      // and "+3" as 3.
      const std::string index = std::to_string(c.index);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], info("Starting presence detector with camera index " + index));
      EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera " + index + "\"}");
      EXPECT_EQ(exit.code, 1);
    }
  }
}

TEST_F(EndToEnd, AHostThatIsGoneOrAFullDeviceGivesAFailureStatusNotASignal) {
  // Writing to a pipe that has no reader raises SIGPIPE, which kills a process that leaves it at
  // its default. The program must instead see the write fail and exit by itself.
  ChildProcess::Options unread = options_;
  unread.stdout_unread = true;
  std::vector<ChildProcess::Options> hosts = {unread};
  struct stat device {};
  if (stat("/dev/full", &device) == 0) {  // Linux only
    // A full device fails the write with an error and no signal, so the two hosts reach the same
    // status by different ways.
    hosts.push_back(options_);
    hosts.back().stdout_path = "/dev/full";
  }
  for (const auto& options : hosts) {
    ChildProcess child({kDetector}, options);
    const auto exit = child.wait();
    EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
    // Both hosts fail at the first status line, before the camera matters, so this test needs no
    // check for one.
    EXPECT_EQ(exit.code, 74);
    EXPECT_NE(child.stderr_text().find("status line"), std::string::npos) << child.stderr_text();
  }
}

TEST_F(EndToEnd, ReplayScoresFacesThenNoneAndStopsOnRequest) {
  ChildProcess child({kReplay, video()}, options_);
  // Reads up to the resolution line, the last of the start-up lines, so that what follows is
  // scores.
  const auto startup = read_until(child, is_resolution_line);
  ASSERT_EQ(startup, startup_lines());
  // Faces first, then none; windows that straddle the change lie in between.
  const auto faces =
      read_until(child, [](const std::string& l) { return l == "{\"score\": 100.0, \"present\": true}"; });
  ASSERT_FALSE(faces.empty());
  EXPECT_EQ(faces.back(), "{\"score\": 100.0, \"present\": true}");
  const auto none = read_until(child, [](const std::string& l) { return l == "{\"score\": 0.0, \"present\": false}"; });
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back(), "{\"score\": 0.0, \"present\": false}");
  // These lines include the windows that hold both kinds of frame. Their scores depend on timing,
  // so only their form is checked: flat JSON with both keys.
  for (const std::string& line : none) {
    const auto parsed = parse_flat_json(line);
    ASSERT_TRUE(parsed && parsed->count("score") && parsed->count("present")) << line;
  }

  // The program is scoring at this point, so the stop has to be noticed from within the loop.
  request_stop();
  const auto requested = std::chrono::steady_clock::now();
  const auto rest = child.read_all_lines();
  const auto exit = child.wait();
  // Taken after wait, so the latency covers the last lines, the clean-up and the end of the
  // process.
  const auto latency = std::chrono::steady_clock::now() - requested;
  ASSERT_GE(rest.size(), 2u);
  // The stop is acknowledged first and the exit line ends the output; the size check above keeps
  // this index in range.
  EXPECT_EQ(rest[rest.size() - 2], kStopLine);
  EXPECT_EQ(rest.back(), kExitLine);
  EXPECT_LE(rest.size(), 3u);  // at most one score line sent before the stop test
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  // The request must be used up by the time the process is gone.
  EXPECT_FALSE(stop_file_exists());
  EXPECT_LT(latency, 3s);
}

TEST_F(EndToEnd, AnInterruptDuringTheLoopEndsWithTheExitLineAndStatus128PlusTheSignal) {
  const std::string path = video();
  for (const auto& interrupt : kInterruptingSignals) {
    SCOPED_TRACE(interrupt.name);
    ChildProcess child({kReplay, path}, options_);
    // A first score proves that the loop is running; an earlier signal would test start-up
    // instead.
    const auto lines = read_until(child, is_score);
    ASSERT_FALSE(lines.empty());
    child.send_signal(interrupt.number);
    const auto rest = child.read_all_lines();
    const auto exit = child.wait();
    ASSERT_FALSE(rest.empty());
    // Score lines may still come before it, so only the last line is compared.
    EXPECT_EQ(rest.back(), kExitLine);
    // A shell shows 128 plus the number for a process killed by a signal too. Here the two are
    // told apart: the program must have cleaned up and returned the status itself, 130 for SIGINT
    // (2).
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
  // The end is closed before the stop is requested, so the program has at least its closing lines
  // to write to a host that is gone.
  child.close_stdout();
  request_stop();
  const auto exit = child.wait();
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.code;
  // The failed write decides the status although a stop was requested, which alone would give 0.
  // The stop file must be removed all the same.
  EXPECT_EQ(exit.code, 74);
  EXPECT_FALSE(stop_file_exists());
}

TEST_F(EndToEnd, ReplayOfAFileThatCannotBeOpenedIsACameraThatDoesNotOpen) {
  const std::string unreadable = dir_ + "/clip.mp4";
  std::ofstream(unreadable) << "not a video the build can decode";
  // The diagnostic names the file, and for one it cannot decode what the build can read instead.
  const std::string readable = "; this build reads MJPG AVI files, image sequences";
  const std::string undecodable = "cannot read " + unreadable + readable;
  // A missing file and one that cannot be decoded give the host the same lines; only the
  // diagnostic on stderr tells them apart.
  for (const auto& [path, diagnostic] : {std::pair{dir_ + "/missing.avi", "no such file: " + dir_ + "/missing.avi"},
                                         std::pair{unreadable, undecodable}}) {
    SCOPED_TRACE(path);
    // The index after the file name is the one reported, so a host sees the same "camera 4" lines
    // as from a real camera that fails.
    ChildProcess child({kReplay, path, "4"}, options_);
    const auto lines = child.read_all_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], info("Starting presence detector with camera index 4"));
    EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera 4\"}");
    EXPECT_EQ(child.wait().code, 1);
    EXPECT_NE(child.stderr_text().find(diagnostic), std::string::npos) << child.stderr_text();
  }
}

TEST_F(EndToEnd, ReplayOfAnImageSequenceScoresItsFaces) {
  const std::string frames = dir_ + "/frames";
  ASSERT_EQ(mkdir(frames.c_str(), 0700), 0);
  // imread returns an empty image on failure and does not throw, hence the check that follows.
  const cv::Mat face = cv::imread(kImages + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  for (int i = 0; i < 5; ++i) {
    char name[32];
    // snprintf returns the length it needed, so a result below the buffer's size means that the
    // name was not cut. The frames run from /0000.jpg to /0004.jpg, which is what the pattern
    // passed to the program matches.
    ASSERT_LT(std::snprintf(name, sizeof name, "/%04d.jpg", i), static_cast<int>(sizeof name));
    ASSERT_TRUE(cv::imwrite(frames + name, face));
  }
  ChildProcess child({kReplay, frames + "/%04d.jpg"}, options_);
  const auto lines = read_until(child, is_score);
  ASSERT_FALSE(lines.empty());
  // read_until stops at the first score, so the resolution line must come directly before it.
  // Every frame shows the same face, so that first score is already 100.
  EXPECT_EQ(lines[lines.size() - 2], info("Camera resolution: 512x512"));
  EXPECT_EQ(lines.back(), "{\"score\": 100.0, \"present\": true}");
  stop_and_expect_clean_exit(child);
}

// Asking for help is no camera index either: the same status, and the whole
// answer is the usage line with the versions.
TEST_F(EndToEnd, HelpIsAUsageLineWithTheVersionsAndStatus2) {
  for (const char* argument : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(argument);
    ChildProcess child({kDetector, argument}, options_);
    EXPECT_TRUE(child.read_all_lines().empty());
    EXPECT_EQ(child.wait().code, 2);
    // The whole of stderr is compared: no complaint about the argument may come before the usage
    // line, unlike for "abc".
    EXPECT_EQ(child.stderr_text(), std::string(kUsageLine) + "\n");
  }
}

TEST_F(EndToEnd, ABadArgumentIsShownWithControlCharactersEscaped) {
  // Bytes outside printable ASCII must appear as \x and two hex digits, and a backslash doubled.
  // The third argument is split into two literals because a hex escape takes in all the hex digits
  // that follow: written in one piece, \x9b would swallow the 31.
  const struct {
    const char* argument;
    const char* shown;
  } cases[] = {{"\x1b]0;owned\x07\x1b[2J", "'\\x1b]0;owned\\x07\\x1b[2J'"},
               {"1\n2\r\x7f", "'1\\x0a2\\x0d\\x7f'"},
               {"\xc2\x9b"
                "31m",
                "'\\xc2\\x9b31m'"},        // CSI as a C1 control
               {"a\\x1b", "'a\\\\x1b'"}};  // a backslash shown as such cannot pass for an escape
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.shown);
    ChildProcess child({kDetector, test_case.argument}, options_);
    EXPECT_TRUE(child.read_all_lines().empty());
    EXPECT_EQ(child.wait().code, 2);
    const std::string& diagnostic = child.stderr_text();
    EXPECT_NE(diagnostic.find(test_case.shown), std::string::npos) << diagnostic;
    // char may be signed, and 0x9b would then be negative, so the byte is converted before it is
    // compared. A newline is allowed because it ends the diagnostic's own lines; DEL and all bytes
    // above it count as raw.
    const auto raw = [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return (c < 0x20 && c != '\n') || c >= 0x7F;
    };
    EXPECT_EQ(std::count_if(diagnostic.begin(), diagnostic.end(), raw), 0) << diagnostic;
  }
}

// An unplugged camera fails every read at once. The detector paces its
// retries, still obeys a stop, and after 5 s without a frame ends the run.
TEST_F(EndToEnd, ACameraThatStopsDeliveringEndsTheRunAfterFiveSecondsWithoutSpinning) {
  // The first case nominally lasts 2 s of frames plus 5 s without one; its lower bound of 6.5 s
  // leaves half a second of slack. In the second the 5 s begin with the run.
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
    // Start-up is complete even if no frame ever comes: the resolution is reported before the
    // first read has to succeed.
    EXPECT_EQ(read_until(child, is_resolution_line), startup_lines());
    if (c.scores_first) {
      ASSERT_FALSE(read_until(child, is_score).empty());
    }
    auto stop_requested = std::chrono::steady_clock::now();
    if (c.stop_after) {
      // Two seconds lie well within the 5 s limit, so it is the stop that ends this run, with
      // status 0 and not 74.
      std::this_thread::sleep_for(*c.stop_after);
      request_stop();
      stop_requested = std::chrono::steady_clock::now();
    }
    // The longest run allowed below is 11.5 s, so 20 s is enough to collect all its lines.
    const auto rest = child.read_all_lines(20s);
    const auto exit = child.wait(5s);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, c.status) << child.stderr_text();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_GE(ended - started, c.shortest_run);
    if (c.stop_after) {
      // Without a frame there is nothing to score, so no other line may appear, not even a score
      // of 0.
      EXPECT_EQ(rest, (std::vector<std::string>{kStopLine, kExitLine}));
      EXPECT_LT(ended - stop_requested, 1s);  // retries are paced at most 100 ms apart
    } else {
      // Score lines until the frames stopped, none after: the exit line ends the run.
      for (size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_TRUE(c.scores_first && is_score(rest[i])) << rest[i];
      // The upper bounds are 11.5 s and 10 s: the limit has to act once, without the wait starting
      // over.
      EXPECT_LT(ended - started, c.shortest_run + 5s);
      EXPECT_NE(child.stderr_text().find("camera 0 delivered no frame for 5 seconds"), std::string::npos)
          << child.stderr_text();
    }
    // A camera that fails at once must not keep a core busy: a tenth of one
    // is a loose bound (the retries themselves cost next to nothing).
    const double wall = std::chrono::duration<double>(ended - started).count();
    // For a run of 7 s this allows 0.7 s of CPU time, start-up and scoring included. Retrying
    // without a pause would use close to a full core for the 5 s without frames.
    EXPECT_LT(exit.cpu_seconds(), 0.1 * wall) << "CPU seconds over " << wall << " s";
  }
}

TEST_F(EndToEnd, ReplayOfAFifoIsACameraThatDoesNotOpen) {
  // Named like a video, so the name does not give it away: the program has to notice that it is
  // not a regular file.
  const std::string fifo = dir_ + "/video.avi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until someone opens it for writing, which nobody
  // does here. The time limits below turn such a hang into a failed test.
  ChildProcess child({kReplay, fifo}, options_);
  const auto lines = child.read_all_lines(10s);
  const auto exit = child.wait(5s);
  ASSERT_TRUE(exit.exited) << "blocked on the FIFO; killed";
  EXPECT_EQ(exit.code, 1);
  // The host gets the usual three lines, as for any camera that does not open.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "{\"error\": \"Could not open camera 0\"}");
}

}  // namespace
