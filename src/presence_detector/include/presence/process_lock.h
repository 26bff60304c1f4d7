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
  int status_fd = -1;   // the host's channel; written beside standard output and standard error
  int remover_fd = -1;  // the stop file remover's channel, written and read
  // Files (or directories, with what lies beneath) that the loop opens for
  // reading after the lock: the replay's video. None: no open at all.
  std::vector<std::string> readable_paths;
};

struct LockOutcome {
  // Layers that the system refused, each with the reason; the lock holds without them.
  std::vector<std::string> missing_layers;
};

// Locks the process for the rest of its life, once everything it needs is
// open: afterwards it cannot open a socket, create, write, truncate or remove
// a file, open any file but the readable paths, map memory executable, run or
// start a program, or leave a core dump.
//   Linux: no new privileges, no core dump, a Landlock ruleset where the
//          kernel offers one, then a seccomp allow-list of the calls the
//          sampling loop and its clean-up make (process_lock_linux.cpp).
//   macOS: no core dump, and a Seatbelt profile unless the process already
//          runs in the host application's sandbox (process_lock_macos.cpp).
// Throws ProcessLockError when a layer that the system offers cannot be
// installed; only a layer the system does not have is left out, and named.
LockOutcome lock_process(const LockRequest& request);

}  // namespace presence
