// A careless or hostile host: closed standard descriptors, a pipe it stops
// reading, a standard error it never reads, signals it blocks or ignores.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "test_pipe.h"

#include "end_to_end.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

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
    // The host's standard error: full before the run begins, read (if at all) only once it has ended.
    TestPipe err;
    err.fill();
    if (c.nonblocking) (void)fcntl(err.writer(), F_SETFL, fcntl(err.writer(), F_GETFL) | O_NONBLOCK);
    const int host_flags = fcntl(err.writer(), F_GETFL);
    ChildProcess::Options options = options_;
    options.stderr_fd = err.writer();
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
    EXPECT_EQ(fcntl(err.writer(), F_GETFL), host_flags);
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
  // Its first line waits for room; waiting must not keep a core busy. The
  // CPU time of a run whose host reads only after 1.5 s, beside that of one
  // whose host reads at once, both taken from wait4 as on every system.
  const auto run = [this](std::chrono::milliseconds read_after) {
    ChildProcess child({kReplay, video()}, options_);
    std::this_thread::sleep_for(read_after);
    auto lines = without_filler(read_until(child, is_score));
    request_stop();
    const auto rest = child.read_all_lines();
    lines.insert(lines.end(), rest.begin(), rest.end());
    const auto exit = child.wait();
    EXPECT_EQ(exit.code, 0) << child.stderr_text();
    EXPECT_GE(lines.size(), 7u);
    if (lines.size() >= 7) {
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), startup_lines());
      for (size_t i = 4; i + 2 < lines.size(); ++i) EXPECT_TRUE(is_score(lines[i])) << lines[i];
      EXPECT_EQ(lines[lines.size() - 2], kStopLine);
      EXPECT_EQ(lines.back(), kExitLine);
    }
    return exit.cpu_seconds();
  };
  const double at_once = run(0ms);
  const double late = run(1500ms);
  EXPECT_LT(late - at_once, 0.3) << "CPU seconds: " << late << " read late, " << at_once << " read at once";
}

// SIGINT and SIGHUP inherited ignored stay ignored, as the shell's convention
// has it; SIGTERM, the stop sequence's signal, is acted on even then.
TEST_F(EndToEnd, AnInterruptInheritedBlockedInterruptsAndInheritedIgnoredOnlySigtermDoes) {
  const std::string path = video();
  for (const auto& interrupt : kInterruptingSignals) {
    for (const bool blocked : {true, false}) {
      SCOPED_TRACE(std::string(interrupt.name) + (blocked ? " blocked" : " ignored"));
      ChildProcess::Options options = options_;
      (blocked ? options.blocked_signals : options.ignored_signals).push_back(interrupt.number);
      ChildProcess child({kReplay, path}, options);
      ASSERT_FALSE(read_until(child, is_score).empty());
      child.send_signal(interrupt.number);
      const bool acted_on = blocked || interrupt.number == SIGTERM;
      if (!acted_on) {
        ASSERT_FALSE(read_until(child, is_score, 5s).empty()) << "the run did not go on";
        request_stop();
      }
      const auto rest = child.read_all_lines(10s);
      const auto exit = child.wait();
      ASSERT_FALSE(rest.empty());
      EXPECT_EQ(rest.back(), kExitLine);
      EXPECT_EQ(exit.code, acted_on ? 128 + interrupt.number : 0);
    }
  }
}

// Whether the process has ended within `limit`, without collecting it.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether a process of the group is left that has not ended. On Linux the
// zombies are told apart: a container's first process may never collect orphans.
bool group_alive(pid_t group) {
#ifdef __linux__
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    // Read with plain calls: a process may end while it is read, and that is no error here.
    const int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got <= 0) continue;
    const std::string text(buffer, static_cast<size_t>(got));
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 1));
    char state = 0;
    long parent = 0, process_group = 0;
    if (fields >> state >> parent >> process_group && process_group == group && state != 'Z') return true;
  }
  return false;
#else
  return kill(-group, 0) == 0 || errno != ESRCH;
#endif
}

bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (group_alive(group)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stop sequence of docs/protocol.md, as a host runs it on a detector in a
// process group of its own: the stop file; after 2 s without an exit, SIGCONT
// then SIGTERM to the group; after 1 s more, SIGKILL. Returns the step that
// ended the run: 1, 2, or 3 when SIGKILL was needed.
int run_stop_sequence(pid_t detector, const std::string& stop_path) {
  std::ofstream(stop_path) << "";
  if (ends_within(detector, 2s)) return 1;
  kill(-detector, SIGCONT);
  kill(-detector, SIGTERM);
  if (ends_within(detector, 1s)) return 2;
  kill(-detector, SIGKILL);
  return 3;
}

// A detector that runs, one stopped (SIGSTOP: a debugger, a terminal's job
// control) alone or with its helpers, one whose signals were all inherited
// ignored: the sequence ends each cleanly, before SIGKILL, with its stop file
// removed and nothing of its process group left. (SIGTERM during start-up:
// AnInterruptEndsAWriteThatTheHostDoesNotRead.)
TEST_F(EndToEnd, TheStopSequenceEndsTheDetectorInEveryState) {
  const std::string path = video();
  const struct {
    const char* state;
    bool stop_group, stop_detector, all_ignored;
    int step;
  } cases[] = {
      {"running", false, false, false, 1},
      {"stopped with its helpers", true, false, false, 2},
      {"stopped alone", false, true, false, 2},
      {"stopped with every interrupt inherited ignored", true, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    (void)std::remove(stop_path().c_str());
    ChildProcess::Options options = options_;
    options.before_exec = [] { (void)setpgid(0, 0); };
    if (c.all_ignored) options.ignored_signals = {SIGINT, SIGTERM, SIGHUP};
    ChildProcess child({kReplay, path}, options);
    const pid_t pid = child.pid();
    ASSERT_FALSE(read_until(child, is_score).empty());
    if (c.stop_group) kill(-pid, SIGSTOP);
    if (c.stop_detector) kill(pid, SIGSTOP);
    EXPECT_EQ(run_stop_sequence(pid, stop_path()), c.step);
    const auto rest = child.read_all_lines(5s);
    const auto exit = child.wait();
    ASSERT_TRUE(exit.exited) << "killed by signal " << exit.code;
    // SIGCONT comes first, so a resumed detector may see the stop file before SIGTERM: clean either way.
    EXPECT_TRUE(exit.code == 0 || (c.step == 2 && exit.code == 128 + SIGTERM)) << exit.code;
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), kExitLine);
    EXPECT_FALSE(stop_file_exists()) << "the detector's clean-up removes it";
    EXPECT_TRUE(group_gone_within(pid, 3s)) << "a stopped helper was left behind";
  }
}

}  // namespace
