#pragma once

#include <stdexcept>

namespace presence {

// An interrupt (SIGINT, SIGTERM or SIGHUP) ends the run as a failure, after
// clean-up when it comes during the sampling loop; the exit status is
// 128 + the signal's number. The handler only notes the first signal that
// arrived; blocking waits return early because it is installed without SA_RESTART.
class Interrupted : public std::runtime_error {
 public:
  // The signal that arrived (SIGINT when none has, as for a stand-in loop's interrupt).
  Interrupted();
  int signal_number() const { return signal_; }

 private:
  explicit Interrupted(int signal_number);
  int signal_;
};

// Unblocks SIGINT, SIGTERM and SIGHUP and installs the handler for each,
// except SIGINT or SIGHUP when the host left it ignored; SIGTERM always.
void install_interrupt_handler();
bool interrupt_requested();
// The first interrupting signal that arrived; 0 when none has.
int interrupt_signal();
// Throws Interrupted when an interrupt has arrived.
void check_interrupt();

}  // namespace presence
