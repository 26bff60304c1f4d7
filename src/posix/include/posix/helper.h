#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace posix {

// How a helper process is set up before its body runs: the one way this
// code starts a process (the program's own helpers, and the tests' programs).
struct HelperSetup {
  // For each of fds 0-2: as inherited, on /dev/null, closed, or (any number
  // from 0 up) that descriptor of the parent's, duplicated there.
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  static constexpr int kClosed = -3;
  std::array<int, 3> standard = {kInherit, kInherit, kInherit};
  // Every descriptor above standard error closed but these. Off: the
  // helper holds what the parent left without close-on-exec.
  bool close_others = false;
  std::vector<int> keep;
  std::vector<int> default_signals;                 // dispositions set to SIG_DFL, then
  std::vector<int> ignored_signals;                 // these to SIG_IGN
  std::optional<std::vector<int>> blocked_signals;  // the signal mask, exactly these; unset: inherited
  const char* name = nullptr;                       // as ps shows it, where the system lets a process rename itself
};

// Forks a helper that sets itself up as `setup` says, runs `body` (which may
// exec a program) and then ends with _exit(0), never returning to the
// parent's code. Returns the helper's process ID, or -1 with errno set.
pid_t start_helper(const HelperSetup& setup, const std::function<void()>& body);

// Waits for `pid` to end, going on after a signal; its wait status, or
// nothing when it is not this process's child (already reaped, say).
std::optional<int> reap(pid_t pid);

// Reaps `pid` if it ends within `timeout_ms`; false when it is still running then.
bool reap_within(pid_t pid, int timeout_ms);

}  // namespace posix
