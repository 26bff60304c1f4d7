#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace posix {

// Errors after which the same call may succeed later: a signal cut it short,
// or a non-blocking descriptor had no room (or nothing) for now.
bool is_transient(int error);

// One read or write, made again when a signal cuts it short; otherwise as
// the system call returns.
ssize_t read_some(int fd, void* data, size_t size);
ssize_t write_some(int fd, const void* data, size_t size);

// Waits until `fd` takes more (POLLOUT) or has more (POLLIN), for at most
// `timeout_ms` (-1: no limit). A signal that arrives ends the wait early, as
// readiness would: the caller's next call says which. False only when poll
// itself fails.
bool wait_until(int fd, short events, int timeout_ms = -1);

// What a whole write did: how much of it went, and why the rest did not.
struct WriteResult {
  enum class End {
    kWhole,    // everything went
    kStopped,  // `go_on` said no before a write (what went before stays gone)
    kFull,     // the descriptor is non-blocking, full, and the write was not to wait
    kFailed,   // `error` says why: the other end has gone, the device is full...
  };
  End end = End::kWhole;
  size_t written = 0;
  int error = 0;
  bool whole() const { return end == End::kWhole; }
};

enum class WhenFull {
  kDrop,  // a non-blocking descriptor without room ends the write: what is left is dropped
  kWait,  // it is waited on with poll until it takes more
};

// Writes all `size` bytes, going on after a signal. `go_on`, when given, is
// asked before every write (the first included) and stops the write when it
// says no: a caller that must obey an interrupt even while waiting for room.
WriteResult write_whole(int fd, const void* data, size_t size, WhenFull when_full,
                        const std::function<bool()>& go_on = {});

// Reads exactly `size` bytes, going on after a signal; false at the end of
// file first, or on a failure.
bool read_whole(int fd, void* data, size_t size);

}  // namespace posix
