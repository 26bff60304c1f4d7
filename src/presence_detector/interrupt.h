#pragma once

#include <stdexcept>

namespace presence {

// An interrupt (SIGINT) ends the run as a failure, after clean-up when it
// comes during the sampling loop. The handler only sets a flag; blocking
// waits return early because it is installed without SA_RESTART.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted (SIGINT)") {}
};

// Unblocks SIGINT and installs the handler, unless the host left SIGINT ignored.
void install_interrupt_handler();
bool interrupt_requested();
// Throws Interrupted when an interrupt has arrived.
void check_interrupt();

}  // namespace presence
