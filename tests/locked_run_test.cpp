// The lock after start-up, seen from outside: the replay locked after its
// resolution line, no inherited descriptor kept, the remover holding no pipe.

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
#include "test_pipe.h"

#include "end_to_end.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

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
  InheritedPipe() { pipe.let_children_inherit_writer(); }
  void close_ours() { pipe.close_writer(); }
  bool closed_by_everyone() { return pipe.writers_gone_within(2s); }
  TestPipe pipe;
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
  stop_and_expect_clean_exit(child);
  EXPECT_FALSE(stop_file_exists());
}

// The stop file remover holds none of the host's pipes and ends with the
// detector, even one killed outright.
TEST_F(EndToEnd, TheRemoverEndsWithAKilledDetectorAndHoldsNoPipeOfTheHost) {
#ifndef __linux__
  GTEST_SKIP() << "finds the remover among the detector's children in /proc, which this system does not have; "
                  "StopFileRemover.RemovesOnRequestHoldsNoPipeOfItsParentAndEndsAtTheEndOfItsChannel tests the "
                  "same end on every system";
#else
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
#endif
}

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

}  // namespace
