#include "stderr_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "descriptors.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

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

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// `fd` moved above the standard descriptors (which the host may have left
// closed, so that pipe() hands them out), close-on-exec; -1 on failure.
int above_standard_fds(int fd) {
  if (fd > STDERR_FILENO) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Writes all of it, waiting while a host's non-blocking description is full;
// false once the host's end fails (closed, say).
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    } else if (!(n < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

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
      if (!write_all(to, held, piece)) ::_exit(0);  // the host's end is gone: nothing more can reach it
      std::memmove(held, held + piece, size - piece);
      size -= piece;
    }
  }
}

[[noreturn]] void become_relay(int reader, int writer) {
  ::close(writer);
  // The host's standard output must not stay open here: the host would wait for its end.
  ::close(STDOUT_FILENO);
  ::dup2(reader, STDIN_FILENO);
  close_descriptors_except(STDERR_FILENO + 1, {});  // it keeps fds 0 and 2 only
#if defined(__linux__)
  ::prctl(PR_SET_NAME, "pd-stderr-relay", 0, 0, 0);  // told apart from the detector in ps and top
#endif
  // A signal to the whole group (a terminal's ^C, a host ending the group)
  // must not end the relay before the detector's last diagnostics have passed.
  for (const int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE}) (void)::signal(ignored, SIG_IGN);
  (void)::signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  relay(STDIN_FILENO, STDERR_FILENO);
}

}  // namespace

pid_t relay_standard_error() {
  if (!is_open(STDERR_FILENO)) return -1;
  int ends[2];
  // No pipe2 on older macOS; with no thread running, nothing can fork between the two steps.
  if (::pipe(ends) != 0) return -1;
  const int reader = above_standard_fds(ends[0]);
  const int writer = above_standard_fds(ends[1]);
  if (reader < 0 || writer < 0) {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
    return -1;
  }
#if defined(F_SETPIPE_SZ)
  // Room for a burst of diagnostics while the host is slow to read (the default is 16 pages).
  ::fcntl(writer, F_SETPIPE_SZ, 1 << 20);
#endif
  const pid_t pid = ::fork();
  if (pid == 0) become_relay(reader, writer);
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
  for (int waited_ms = 0; waited_ms < kRelayFinishMilliseconds; ++waited_ms) {
    const pid_t ended = ::waitpid(relay, nullptr, WNOHANG);
    if (ended == relay || (ended < 0 && errno != EINTR)) return;
    const struct timespec millisecond { 0, 1000L * 1000 };
    ::nanosleep(&millisecond, nullptr);
  }
}

}  // namespace presence
