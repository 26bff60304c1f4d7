// The POSIX layer's whole writes and reads: what each does when the other
// end is slow, full, interrupted by signals, or gone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "posix/errors.h"
#include "posix/io.h"
#include "test_pipe.h"

using namespace std::chrono_literals;
using posix::WhenFull;
using posix::WriteResult;

namespace {

extern "C" void note_alarm(int) {}

// SIGALRM every millisecond, with a handler installed without SA_RESTART, so
// that every blocking call in this process is cut short again and again (EINTR).
class Interruptions {
 public:
  Interruptions() {
    struct sigaction action {};
    action.sa_handler = note_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    const struct itimerval every_millisecond {
      {0, 1000}, { 0, 1000 }
    };
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
  }
  ~Interruptions() {
    const struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  Interruptions(const Interruptions&) = delete;
  Interruptions& operator=(const Interruptions&) = delete;
  Interruptions(Interruptions&&) = delete;
  Interruptions& operator=(Interruptions&&) = delete;

 private:
  struct sigaction previous_ {};
};

// Reads `size` bytes from `fd` a little at a time, as a slow host does.
std::string read_slowly(int fd, size_t size) {
  std::string text;
  char buffer[4096];
  while (text.size() < size) {
    std::this_thread::sleep_for(1ms);
    const ssize_t n = posix::read_some(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string pattern(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A pipe full at first and read slowly: every write finds it full (EAGAIN on
// a non-blocking end, a long wait on a blocking one), and signals cut the
// waits and writes short (EINTR). Waiting writes go on until all has gone.
TEST(PosixWriteWhole, AWaitingWriteRidesOutAFullPipeAndSignalsAndLosesNothing) {
  for (const bool nonblocking : {true, false}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    TestPipe pipe;
    pipe.fill();
    if (nonblocking) fcntl(pipe.writer(), F_SETFL, fcntl(pipe.writer(), F_GETFL) | O_NONBLOCK);
    const std::string text = pattern(300000);
    std::string read;
    std::thread host([&] { read = read_slowly(pipe.reader(), 2 * text.size()); });
    WriteResult result;
    {
      const Interruptions interruptions;
      result = posix::write_whole(pipe.writer(), text.data(), text.size(), WhenFull::kWait);
    }
    pipe.close_writer();
    host.join();
    EXPECT_TRUE(result.whole()) << posix::error_text(result.error);
    EXPECT_EQ(result.written, text.size());
    read.erase(0, read.find_first_not_of('.'));
    EXPECT_TRUE(read == text) << read.size() << " bytes read";
  }
}

TEST(PosixWriteWhole, EndsAsTheCallerAsksOrTheDescriptorSays) {
  // A non-blocking pipe without room: a dropping write stops at once, having written nothing.
  {
    TestPipe pipe;
    pipe.fill();
    fcntl(pipe.writer(), F_SETFL, fcntl(pipe.writer(), F_GETFL) | O_NONBLOCK);
    const WriteResult result = posix::write_whole(pipe.writer(), "line\n", 5, WhenFull::kDrop);
    EXPECT_EQ(result.end, WriteResult::End::kFull);
    EXPECT_EQ(result.written, 0u);
  }
  // The reading end gone: a failure with its reason, for either kind of write.
  (void)signal(SIGPIPE, SIG_IGN);
  for (const WhenFull when_full : {WhenFull::kDrop, WhenFull::kWait}) {
    TestPipe pipe;
    pipe.close_reader();
    const WriteResult result = posix::write_whole(pipe.writer(), "line\n", 5, when_full);
    EXPECT_EQ(result.end, WriteResult::End::kFailed);
    EXPECT_EQ(result.error, EPIPE);
  }
  // The caller's test, asked before every write: no before the first, nothing goes; no while
  // waiting for room, what went stays gone and the rest does not follow.
  {
    TestPipe pipe;
    int asked = 0;
    const WriteResult result = posix::write_whole(pipe.writer(), "line\n", 5, WhenFull::kWait, [&asked] {
      ++asked;
      return false;
    });
    EXPECT_EQ(result.end, WriteResult::End::kStopped);
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(asked, 1);
  }
  {
    TestPipe pipe;
    fcntl(pipe.writer(), F_SETFL, fcntl(pipe.writer(), F_GETFL) | O_NONBLOCK);
    const std::string text = pattern(1 << 20);  // more than the pipe holds: a write waits for room
    std::thread host([&pipe] { (void)read_slowly(pipe.reader(), 1 << 21); });
    int asked = 0;
    const WriteResult result =
        posix::write_whole(pipe.writer(), text.data(), text.size(), WhenFull::kWait, [&asked] { return ++asked < 3; });
    pipe.close_writer();
    host.join();
    EXPECT_EQ(result.end, WriteResult::End::kStopped);
    EXPECT_GT(result.written, 0u);
    EXPECT_LT(result.written, text.size());
  }
}

TEST(PosixReadWhole, ReadsEveryByteAcrossSignalsAndFailsAtAnEarlyEnd) {
  TestPipe pipe;
  const std::string text = pattern(200000);
  std::thread writer([&] {
    for (size_t at = 0; at < text.size(); at += 1000) {
      std::this_thread::sleep_for(100us);
      (void)posix::write_whole(pipe.writer(), text.data() + at, 1000, WhenFull::kWait);
    }
    (void)posix::write_whole(pipe.writer(), "tail", 4, WhenFull::kWait);
    pipe.close_writer();
  });
  std::string read(text.size(), '\0');
  bool whole = false;
  {
    const Interruptions interruptions;
    whole = posix::read_whole(pipe.reader(), read.data(), read.size());
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(read == text);
  char rest[8];
  EXPECT_FALSE(posix::read_whole(pipe.reader(), rest, sizeof rest)) << "4 bytes, then the end";
}

}  // namespace
