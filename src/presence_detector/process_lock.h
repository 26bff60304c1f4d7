#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace presence {

// The lock could not be installed: the run must not go on unlocked.
class ProcessLockError : public std::runtime_error {
 public:
  explicit ProcessLockError(const std::string& message) : std::runtime_error(message) {}
};

// What the locked process still needs to reach.
struct LockRequest {
  int status_fd = -1;            // the host's channel; written beside standard output and standard error
  std::string stop_signal_path;  // the one file that may be removed (its directory, on Linux)
};

struct LockOutcome {
  // Layers that the system refused, each with the reason; the lock holds without them.
  std::vector<std::string> missing_layers;
};

// Locks the process for the rest of its life, once everything it needs is
// open: afterwards it cannot open a socket, create, write or truncate a
// file, remove anything but the stop signal file, or run or start a program.
//   Linux: no new privileges, a Landlock ruleset where the kernel offers one,
//          then a seccomp allow-list of the calls the sampling loop and its
//          clean-up make.
//   macOS: a Seatbelt profile, unless the process already runs in the host
//          application's sandbox.
// Throws ProcessLockError when the system-call layer (Linux) or the profile
// (macOS) cannot be installed.
LockOutcome lock_process(const LockRequest& request);

// Closes every descriptor above standard error, so that nothing the host let
// the process inherit (a socket, a file open for writing) stays usable.
void close_inherited_descriptors();

}  // namespace presence
