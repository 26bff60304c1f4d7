// The standard error relay from the inside: a child of this test starts it,
// writes to fd 2 as a library would, and ends; the test plays the host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "presence/stderr_relay.h"
#include "test_pipe.h"

using namespace presence;
using namespace std::chrono_literals;

namespace {

// The pipe units of the supported systems: macOS's PIPE_BUF, Linux's.
constexpr size_t kPipeUnits[] = {512, 4096};

// Forks a child whose standard output and standard error are the given
// writing ends; it starts the relay for a pipe of `pipe_unit` (in a process
// group of its own if asked), runs `body` and ends with _exit(0).
pid_t start_child(int stdout_fd, int stderr_fd, const std::function<void()>& body, bool own_group = false,
                  size_t pipe_unit = PIPE_BUF) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(stdout_fd, STDOUT_FILENO);
    dup2(stderr_fd, STDERR_FILENO);
    if (own_group && setpgid(0, 0) != 0) _exit(4);
    if (relay_standard_error(pipe_unit) < 0) _exit(3);
    body();
    _exit(0);
  }
  return pid;
}

// The child's exit status, or -1 when it has not ended within `timeout` (it is then killed).
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lines write_lines writes: each numbered, `length` bytes with its line feed.
std::string numbered_lines(int count, size_t length) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + " ";
    line.resize(length - 1, 'x');
    text += line + "\n";
  }
  return text;
}

void write_lines(int count, size_t length) {
  const std::string text = numbered_lines(count, length);
  for (size_t at = 0; at < text.size(); at += length) (void)!write(STDERR_FILENO, text.data() + at, length);
}

// A host that never reads costs the lines that do not fit, never the
// detector's progress; the relay gives up kRelayDrainMilliseconds after the
// detector's end, whether it noticed that end by the pipe's end of file (a
// little to say) or, its buffer full, by its parent (much to say).
TEST(StderrRelay, AHostThatNeverReadsCostsDroppedLinesOnlyAndTheRelayEndsTwoSecondsAfterTheDetector) {
  for (const int lines : {5, 20000}) {
    SCOPED_TRACE(std::to_string(lines) + " lines");
    TestPipe out, err;
    err.fill();
    // Far more than both pipes hold, in single writes and through stdio; or a few.
    const pid_t pid = start_child(out.writer(), err.writer(), [lines] {
      write_lines(lines, 100);
      for (int i = 0; i < lines; ++i) (void)std::fprintf(stderr, "warning %d\n", i);
    });
    out.close_writer();
    err.close_writer();
    EXPECT_EQ(wait_for(pid, 20s), 0) << "blocked on its standard error";
    const auto ended = std::chrono::steady_clock::now();
    // The host's standard output is not held by the relay: its end comes with the child's.
    EXPECT_EQ(out.read_to_end(1s), "");
    EXPECT_TRUE(out.writers_gone_within(0ms));
    // The relay is stuck on the full pipe until its limit, and not much longer.
    const auto since_end = [ended] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    };
    const auto drain = std::chrono::milliseconds(kRelayDrainMilliseconds);
    EXPECT_FALSE(err.writers_gone_within(drain - 300ms - since_end()));
    EXPECT_TRUE(err.writers_gone_within(drain + 100ms - since_end())) << since_end().count() << " ms";
  }
}

TEST(StderrRelay, EveryLineWrittenUpToTheEndReachesTheHostWholeAndInOrderOnEveryPipeUnit) {
  for (const size_t unit : kPipeUnits) {
    SCOPED_TRACE("pipe unit " + std::to_string(unit));
    // A host that reads standard output and standard error from one pipe: a
    // diagnostic of 3001 bytes written in two parts, a status line in
    // between. The relay passes the diagnostic on only when it is whole, in
    // one write, so no line is cut, whatever the system's pipe unit.
    {
      TestPipe both;
      const pid_t pid = start_child(
          both.writer(), both.writer(),
          [] {
            const std::string half(1500, 'x');
            (void)!write(STDERR_FILENO, half.data(), half.size());
            std::this_thread::sleep_for(200ms);  // the relay has read the first part by now
            (void)!write(STDOUT_FILENO, "{\"status\": 1}\n", 14);
            (void)!write(STDERR_FILENO, (half + "\n").data(), half.size() + 1);
            (void)!write(STDERR_FILENO, "last\n", 5);
          },
          false, unit);
      both.close_writer();
      EXPECT_EQ(wait_for(pid, 10s), 0);
      EXPECT_TRUE(both.read_to_end() == "{\"status\": 1}\n" + std::string(3000, 'x') + "\nlast\n");
    }
    // A line longer than the relay holds whole goes in pieces, every byte of it, in order.
    {
      TestPipe out, err;
      const std::string longest = numbered_lines(1, 3 * kLongestWholeLine + 7) + numbered_lines(3, 100);
      const pid_t pid = start_child(
          out.writer(), err.writer(), [&longest] { (void)!write(STDERR_FILENO, longest.data(), longest.size()); },
          false, unit);
      out.close_writer();
      err.close_writer();
      EXPECT_EQ(wait_for(pid, 10s), 0);
      EXPECT_TRUE(err.read_to_end() == longest);
    }
  }
}

// A description that the host left non-blocking: full until the child has
// ended; or read slowly while a stream of diagnostics comes, a pipe or a
// socket with a small buffer, which takes part of a write and then refuses
// the rest for now (EAGAIN). The relay waits on it, offers the rest again and
// loses nothing, and leaves the description's flags as they were.
TEST(StderrRelay, ANonBlockingStandardErrorWithoutRoomIsWaitedOnAndLosesNoLine) {
  struct Case {
    const char* name;
    TestPipe::Kind kind;
    bool full_until_the_end;
  };
  for (const Case& c :
       {Case{"a full pipe", TestPipe::Kind::kPipe, true}, Case{"a pipe read slowly", TestPipe::Kind::kPipe, false},
        Case{"a socket read slowly", TestPipe::Kind::kSocket, false}}) {
    SCOPED_TRACE(c.name);
    TestPipe out, err(c.kind, 4096);
    if (c.full_until_the_end) err.fill();
    fcntl(err.writer(), F_SETFL, fcntl(err.writer(), F_GETFL) | O_NONBLOCK);
    const int host_flags = fcntl(err.writer(), F_GETFL);
    const int lines = c.full_until_the_end ? 5 : 3000;  // 300 kB: more than the host's pipe holds
    const pid_t pid = start_child(out.writer(), err.writer(), [lines] { write_lines(lines, 100); });
    std::string text;
    for (char buffer[1000]; !c.full_until_the_end && text.size() < 200000;) {
      const ssize_t n = read(err.reader(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(wait_for(pid, 20s), 0);
    EXPECT_EQ(fcntl(err.writer(), F_GETFL), host_flags);
    text += err.text_after_filler();
    text.erase(0, text.find_first_not_of('.'));
    EXPECT_TRUE(text == numbered_lines(lines, 100)) << text.size() << " bytes";
  }
}

// A process that finishes its relay ends after the relay has passed on its
// last diagnostic: a host reading standard error after the exit status finds
// it there, and the end of standard error with it. A host that never reads
// holds up that end by a bounded moment only.
TEST(StderrRelay, FinishingTheRelayPassesOnTheLastLineBeforeTheProcessEnds) {
  const auto run_finishing = [](int stdout_fd, int stderr_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(stdout_fd, STDOUT_FILENO);
      dup2(stderr_fd, STDERR_FILENO);
      {
        const StandardErrorRelay relay;
        (void)std::fprintf(stderr, "last words\n");
      }
      _exit(0);
    }
    return pid;
  };
  {
    TestPipe out, err;
    const pid_t pid = run_finishing(out.writer(), err.writer());
    out.close_writer();
    err.close_writer();
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // woken at the very end
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(err.writers_gone_within(0ms)) << "the relay outlived the process";
    EXPECT_EQ(err.read_to_end(1s), "last words\n");
  }
  {
    TestPipe out, err;
    err.fill();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = run_finishing(out.writer(), err.writer());
    out.close_writer();
    err.close_writer();
    EXPECT_EQ(wait_for(pid, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "a host that never reads held up the end";
  }
}

TEST(StderrRelay, TheRelaySurvivesInterruptsSentToTheWholeProcessGroup) {
  TestPipe out, err;
  const pid_t pid = start_child(
      out.writer(), err.writer(),
      [] {
        for (const int interrupt : {SIGINT, SIGTERM, SIGHUP}) (void)signal(interrupt, SIG_IGN);
        (void)!write(STDERR_FILENO, "before\n", 7);
        std::this_thread::sleep_for(500ms);
        (void)!write(STDERR_FILENO, "after\n", 6);
      },
      /*own_group=*/true);
  out.close_writer();
  err.close_writer();
  // The child and the relay, in the child's group.
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd p{err.reader(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buffer[64];
    const ssize_t n = read(err.reader(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<size_t>(n));
  }
  for (const int interrupt : {SIGINT, SIGTERM, SIGHUP}) kill(-pid, interrupt);
  text += err.read_to_end();
  EXPECT_EQ(wait_for(pid, 5s), 0);
  EXPECT_EQ(text, "before\nafter\n");
}

}  // namespace
