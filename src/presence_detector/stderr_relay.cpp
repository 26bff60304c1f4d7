#include "stderr_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "posix/fds.h"
#include "posix/helper.h"
#include "posix/io.h"

// Why a process and not a thread: the program starts no threads of its own,
// and its lock (installed later) allows writes to fd 1, fd 2 and the status
// channel only, with no new process after it. A relay forked first needs no
// change to either. Why not only a non-blocking fd 2: the flag belongs to the
// file description, which the host shares; only a description of our own may
// carry it.

namespace presence {
namespace {

constexpr size_t kRelayBufferBytes = size_t{64} * 1024;
// How often a relay whose buffer is full (and so reads nothing, and sees no end of file) looks
// whether the detector has ended; the drain's limit is shortened by as much, so that the relay
// ends within kRelayDrainMilliseconds of the detector's end, however late it noticed.
constexpr int kEndCheckMilliseconds = 100;
static_assert(kEndCheckMilliseconds < kRelayDrainMilliseconds, "the drain needs time of its own");

// Errors after which the host's standard error may take more later: the relay waits a moment and
// offers the rest again. Any other error means it is gone for good (closed, a bad descriptor...).
bool may_take_more_later(int error) { return posix::is_transient(error) || error == ENOBUFS || error == ENOMEM; }

void pause_a_moment() {
  const struct timespec moment { 0, 10L * 1000 * 1000 };
  ::nanosleep(&moment, nullptr);
}

// From here on SIGALRM, left at its default, ends a relay that the host keeps waiting, even in
// the middle of a write to a full blocking pipe.
void end_after(int milliseconds) {
  struct itimerval limit {};
  limit.it_value.tv_sec = milliseconds / 1000;
  limit.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  (void)::setitimer(ITIMER_REAL, &limit, nullptr);
}

// How much of the `size` held bytes to write next: the whole lines that fit
// in kLongestWholeLine; else, from a longer line, a piece of the pipe's unit;
// an unfinished line only at the end. 0: wait for more.
size_t next_relay_piece(const char* held, size_t size, bool at_end, size_t pipe_unit) {
  const size_t window = size < kLongestWholeLine ? size : kLongestWholeLine;
  for (size_t i = window; i > 0; --i)
    if (held[i - 1] == '\n') return i;
  if (size >= kLongestWholeLine) return pipe_unit < kLongestWholeLine ? pipe_unit : kLongestWholeLine;
  return at_end ? size : 0;
}

// The relay's whole life: system calls and memmove, no allocation, nothing
// of the detector's state. It waits on both ends at once, so that it sees
// the detector end even while the host keeps it waiting.
[[noreturn]] void relay(int from, int to, size_t pipe_unit) {
  static char held[kRelayBufferBytes];
  const pid_t detector = ::getppid();
  size_t size = 0;
  bool drained = false;  // the pipe is empty and every writing end has closed
  bool ended = false;    // the detector has ended: the drain is timed from here
  for (;;) {
    const size_t piece = next_relay_piece(held, size, drained, pipe_unit);
    if (drained && size == 0) ::_exit(0);  // reaped by whoever inherits it: the detector has ended
    const bool can_read = !drained && size < sizeof held;
    // With room to read, the pipe's end of file tells when the detector has ended. Without, the
    // relay's new parent does, looked at every kEndCheckMilliseconds (a pipe polled for nothing
    // reports its hang-up on some systems only).
    struct pollfd waits[2];
    nfds_t count = 0;
    struct pollfd* readable = nullptr;
    struct pollfd* writable = nullptr;
    if (can_read) {
      waits[count] = {from, POLLIN, 0};
      readable = &waits[count++];
    }
    if (piece > 0) {  // never none of the two: a full buffer always holds a piece
      waits[count] = {to, POLLOUT, 0};
      writable = &waits[count++];
    }
    if (::poll(waits, count, can_read || ended ? -1 : kEndCheckMilliseconds) < 0) {
      if (!may_take_more_later(errno)) ::_exit(0);
      if (errno != EINTR) pause_a_moment();
      continue;
    }
    if (!ended && (drained || ::getppid() != detector)) {
      ended = true;
      end_after(kRelayDrainMilliseconds - kEndCheckMilliseconds);
    }
    if (readable && readable->revents != 0) {
      const ssize_t n = posix::read_some(from, held + size, sizeof held - size);
      if (n > 0) {
        size += static_cast<size_t>(n);
      } else if (n == 0 || !may_take_more_later(errno)) {
        drained = true;  // the drain's time starts at the next turn
      }
    }
    if (writable && writable->revents != 0) {
      const posix::WriteResult written = posix::write_whole(to, held, piece, posix::WhenFull::kWait);
      // The host's end is gone for good: nothing more can reach it.
      if (!written.whole() && !may_take_more_later(written.error)) ::_exit(0);
      std::memmove(held, held + written.written, size - written.written);
      size -= written.written;
      if (!written.whole()) pause_a_moment();
    }
  }
}

// The relay keeps fds 0 (the pipe) and 2 (the host's) only: the host's standard output must not stay
// open here, or the host would wait for its end. A signal to the whole group (a terminal's ^C, a host
// ending the group) must not end it before the detector's last diagnostics have passed; SIGALRM, left
// at its default, ends one that the host keeps waiting.
posix::HelperSetup relay_setup(int reader) {
  posix::HelperSetup setup;
  setup.standard = {reader, posix::HelperSetup::kClosed, posix::HelperSetup::kInherit};
  setup.close_others = true;
  setup.default_signals = {SIGALRM};
  setup.ignored_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE};
  setup.blocked_signals = std::vector<int>{};
  setup.name = "pd-stderr-relay";  // told apart from the detector in ps and top
  return setup;
}

}  // namespace

pid_t relay_standard_error(size_t pipe_unit) {
  if (!posix::is_open(STDERR_FILENO)) return -1;
  int ends[2];
  if (!posix::make_pipe(ends)) return -1;
  const int reader = ends[0];
  const int writer = ends[1];
#if defined(F_SETPIPE_SZ)
  // Room for a burst of diagnostics while the host is slow to read (the default is 16 pages).
  ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
#endif
  const pid_t pid =
      posix::start_helper(relay_setup(reader), [pipe_unit] { relay(STDIN_FILENO, STDERR_FILENO, pipe_unit); });
  ::close(reader);
  if (pid < 0) {
    ::close(writer);
    return -1;
  }
  // A relay that ended (the host closed its end) must cost the diagnostics only, not a SIGPIPE.
  (void)::signal(SIGPIPE, SIG_IGN);
  ::dup2(writer, STDERR_FILENO);
  ::close(writer);
  ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
  return pid;
}

std::string capture_standard_error(const std::function<void()>& call) {
  int ends[2];
  if (!posix::make_pipe(ends)) {
    call();
    return "";
  }
  const posix::UniqueFd reader(ends[0]);
  (void)::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  (void)::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
  (void)std::fflush(stderr);  // what stdio holds from before goes where it was meant to
  const posix::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  const bool redirected = saved.get() >= 0 && ::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO;
  ::close(ends[1]);
  if (!redirected) {
    call();
    return "";
  }
  struct Restore {
    int saved;
    ~Restore() {
      (void)std::fflush(stderr);
      (void)::dup2(saved, STDERR_FILENO);
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    Restore(Restore&&) = delete;
    Restore& operator=(Restore&&) = delete;
  };
  {
    const Restore restore{saved.get()};
    call();
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = posix::read_some(reader.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

void finish_standard_error_relay(pid_t relay) {
  if (relay <= 0) return;
  // Nothing more can be said if these fail: both streams close next.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  (void)posix::reap_within(relay, kRelayFinishMilliseconds);
}

}  // namespace presence
