#pragma once

#include <sys/types.h>
#include <string>

#include "stop_signal.h"

namespace presence {

// The one removal a locked process still needs, made by a process of its own.
//
// No kernel layer can grant the removal of exactly one path that is resolved
// afresh each time: Landlock grants rights beneath directories bound when the
// rule is made, seccomp cannot read a path, Seatbelt matches one literal
// resolved at lock time. So, as privilege-separated daemons do, a tiny
// remover is forked before the lock. It keeps only its end of a socket pair
// (and the stop file's directory, for a long path), sleeps in `read`, and on
// each request byte removes exactly the stop signal file, resolved by name at
// that moment, and answers. The locked process itself may remove nothing.
// The remover ends when the process does, however it ends: the kernel closes
// the process's end of the channel, and the remover's read sees the end.
class StopFileRemover {
 public:
  // Forks the remover; when that fails, running() is false and failure() says why.
  explicit StopFileRemover(const StopSignal& stop);
  ~StopFileRemover();  // closes the channel and waits for the remover to end
  StopFileRemover(const StopFileRemover&) = delete;
  StopFileRemover& operator=(const StopFileRemover&) = delete;
  StopFileRemover(StopFileRemover&&) = delete;
  StopFileRemover& operator=(StopFileRemover&&) = delete;

  bool running() const { return channel_ >= 0; }
  const std::string& failure() const { return failure_; }
  // Where requests are written; the lock leaves it writable.
  int channel_fd() const { return channel_; }
  pid_t pid() const { return pid_; }

  // Asks for the removal and waits for the answer. A remover that is gone
  // gives kFailed.
  StopRemoval remove();

 private:
  int channel_ = -1;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace presence
