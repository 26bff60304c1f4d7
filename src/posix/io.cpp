/*
 * Wraps read, write and poll so that a signal does not reach callers as an error. Single calls are
 * simply repeated after EINTR, while the whole-buffer loops also carry on from where a short
 * transfer ended, and the write loop reports how far it got.
 */
#include "posix/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace posix {

bool is_transient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

ssize_t read_some(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t write_some(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wait_until(int fd, short events, int timeout_ms) {
  struct pollfd p {
    fd, events, 0
  };
  // A timeout also gives true, so true does not promise readiness.
  return ::poll(&p, 1, timeout_ms) >= 0 || errno == EINTR;
}

WriteResult write_whole(int fd, const void* data, size_t size, WhenFull when_full, const std::function<bool()>& go_on) {
  const auto* bytes = static_cast<const char*>(data);
  WriteResult result;
  while (result.written < size) {
    if (go_on && !go_on()) {
      result.end = WriteResult::End::kStopped;
      return result;
    }
    // Not write_some, which would retry EINTR by itself: here the loop must return to `go_on`
    // first.
    const ssize_t n = ::write(fd, bytes + result.written, size - result.written);
    if (n > 0) {
      result.written += static_cast<size_t>(n);
      continue;
    }
    int error = n < 0 ? errno : EIO;  // a write of more than 0 bytes that took none
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (when_full == WhenFull::kDrop) {
        result.end = WriteResult::End::kFull;
        return result;
      }
      // Also true after a signal, so `go_on` is asked again before the next write.
      if (wait_until(fd, POLLOUT)) continue;
      error = errno;  // poll's own failure
    }
    result.end = WriteResult::End::kFailed;
    result.error = error;
    return result;
  }
  return result;
}

bool read_whole(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read_some(fd, bytes, size);
    // Bytes read before the end or failure stay in `data`, but their count is not reported.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace posix
