#include "stderr_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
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

// How long the relay keeps offering what is left once the detector has ended.
constexpr unsigned kDrainSecondsAfterEnd = 2;
constexpr size_t kRelayBufferBytes = size_t{64} * 1024;

// How much of the held text to write next: whole lines up to PIPE_BUF bytes
// (a pipe takes that much in one piece); a longer line in PIPE_BUF pieces;
// an unfinished line only at the end. 0: wait for more.
size_t next_piece(const char* held, size_t size, bool at_end) {
  const size_t window = size < PIPE_BUF ? size : PIPE_BUF;
  for (size_t i = window; i > 0; --i)
    if (held[i - 1] == '\n') return i;
  if (size >= PIPE_BUF) return PIPE_BUF;
  return at_end ? size : 0;
}

// The relay's whole life: system calls and memmove, no allocation, nothing
// of the detector's state. It waits on both ends at once, so that it sees
// the detector end even while the host keeps it waiting.
[[noreturn]] void relay(int from, int to) {
  static char held[kRelayBufferBytes];
  const pid_t detector = ::getppid();
  size_t size = 0;
  bool drained = false;  // the pipe is empty and every writing end has closed
  bool ended = false;    // the detector has ended: the drain is timed from here
  for (;;) {
    const size_t piece = next_piece(held, size, drained);
    if (drained && size == 0) ::_exit(0);  // reaped by whoever inherits it: the detector has ended
    const bool can_read = !drained && size < sizeof held;
    // With room to read, the pipe's end of file tells when the detector has ended. Without, the
    // relay's new parent does, looked at 4 times a second (a pipe polled for nothing reports its
    // hang-up on some systems only).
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
    if (::poll(waits, count, can_read || ended ? -1 : 250) < 0 && errno != EINTR) ::_exit(0);
    if (!ended && (drained || ::getppid() != detector)) {
      ended = true;
      ::alarm(kDrainSecondsAfterEnd);  // SIGALRM, left at its default, ends a relay the host keeps waiting
    }
    if (readable && readable->revents != 0) {
      const ssize_t n = ::read(from, held + size, sizeof held - size);
      if (n > 0) {
        size += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        drained = true;  // the drain's time starts at the next turn
      }
    }
    if (writable && writable->revents != 0) {
      if (!posix::write_whole(to, held, piece, posix::WhenFull::kWait).whole())
        ::_exit(0);  // the host's end is gone: nothing more can reach it
      std::memmove(held, held + piece, size - piece);
      size -= piece;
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

pid_t relay_standard_error() {
  if (!posix::is_open(STDERR_FILENO)) return -1;
  int ends[2];
  if (!posix::make_pipe(ends)) return -1;
  const int reader = ends[0];
  const int writer = ends[1];
#if defined(F_SETPIPE_SZ)
  // Room for a burst of diagnostics while the host is slow to read (the default is 16 pages).
  ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
#endif
  const pid_t pid = posix::start_helper(relay_setup(reader), [] { relay(STDIN_FILENO, STDERR_FILENO); });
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
