#pragma once

#include <sys/stat.h>

#include <string>

namespace presence {

// The stop signal file's path: "presence_detector.stop" in $TMPDIR (/tmp when
// unset), read afresh at every call.
std::string get_stop_signal_path();

// What a removal of the stop signal file did.
struct StopRemoval {
  enum class Outcome {
    kNoRequest,  // nothing there that should_stop() would obey: nothing to do
    kRemoved,
    kDirectory,  // obeyed, but a directory is never removed
    kFailed,     // `error` says why
  };
  Outcome outcome = Outcome::kNoRequest;
  int error = 0;
};

// The diagnostic for a stop request that stays behind after `removal`, or ""
// when none stays: it names the path, the reason and what follows.
std::string stop_removal_problem(const std::string& path, const StopRemoval& removal);

// The stop signal file of one run, its path fixed once (from TMPDIR, at
// start-up) and resolved afresh at every test and removal, so that a TMPDIR
// made, re-made or re-pointed during the run is followed. A path too long for
// one path call is reached relative to its directory, opened at construction.
class StopSignal {
 public:
  explicit StopSignal(std::string path);
  static StopSignal from_environment() { return StopSignal(get_stop_signal_path()); }
  ~StopSignal();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&&) = delete;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  const std::string& path() const { return path_; }
  // Why no stop request can ever be seen at the path, or "" when one can.
  const std::string& unusable_reason() const { return unusable_; }
  // The directory descriptor used for a long path; -1 for an ordinary one.
  int directory_fd() const { return dir_fd_; }

  // True when an entry exists at the path that belongs to this process's
  // effective user and, followed if it is a link, leads to something that
  // exists. In a shared directory any user could create the name; a stranger's
  // entry is neither obeyed nor removed. Never fails.
  bool should_stop() const;

  // Removes what should_stop() would obey: the link itself for a link, never a directory.
  StopRemoval remove() const;

 private:
  int lstat_entry(struct stat& entry) const;
  int stat_target(struct stat& target) const;

  std::string path_;
  std::string name_;  // the last component, for the calls relative to dir_fd_
  int dir_fd_ = -1;
  std::string unusable_;
};

}  // namespace presence
