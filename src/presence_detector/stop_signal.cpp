/*
 * Looks for a stop request as a file at a path fixed at construction, and takes it away on demand.
 * The constructor picks one of two routes, the full path or a directory descriptor plus the last
 * component, and the tests and the removal follow that choice. Removal starts by repeating the
 * test, so both obey the same ownership rule, and its outcome can then be turned into a
 * diagnostic.
 */
#include "stop_signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "path_text.h"
#include "posix/errors.h"

namespace presence {

#if defined(O_PATH)
constexpr int kDirectoryOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;  // reaches names, reads nothing
#else
constexpr int kDirectoryOnly = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::string get_stop_signal_path() {
  const char* dir = std::getenv("TMPDIR");
  return text::join_path(dir ? dir : "/tmp", "presence_detector.stop");
}

std::string stop_removal_problem(const std::string& path, const StopRemoval& removal) {
  constexpr const char* kConsequence = ": the next run with this TMPDIR will stop at once";
  switch (removal.outcome) {
    case StopRemoval::Outcome::kDirectory:
      return "the stop request " + path + " is a directory, which is not removed" + kConsequence;
    case StopRemoval::Outcome::kFailed:
      return "cannot remove the stop signal file " + path + " (" + posix::error_text(removal.error) + ")" +
             kConsequence;
    case StopRemoval::Outcome::kNoRequest:
    case StopRemoval::Outcome::kRemoved: break;
  }
  return "";
}

// `name_` is taken from `path_`, not from the moved-from parameter, so `path_` must stay declared
// first.
StopSignal::StopSignal(std::string path) : path_(std::move(path)), name_(text::last_component(path_)) {
  const std::string dir = text::parent_directory(path_);
  // PATH_MAX counts the terminating null: with 4096, a path of 4095 bytes still goes this way.
  if (path_.size() < PATH_MAX) {
    // A TMPDIR that is not there yet may be made later; one that is something else never holds the file.
    struct stat info {};
    const int examined = ::stat(dir.c_str(), &info);
    if ((examined == 0 && !S_ISDIR(info.st_mode)) || (examined != 0 && errno == ENOTDIR))
      unusable_ = "TMPDIR " + dir + " is not a directory";
    return;
  }
  dir_fd_ = dir.size() < PATH_MAX ? ::open(dir.c_str(), kDirectoryOnly) : -1;
  if (dir_fd_ < 0)
    unusable_ = "the path is longer than the system's limit of " + std::to_string(PATH_MAX - 1) +
                " bytes, and its directory cannot be opened (" +
                (dir.size() < PATH_MAX ? posix::error_text(errno) : "too long as well") + ")";
}

StopSignal::~StopSignal() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

StopSignal::StopSignal(StopSignal&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dir_fd_(other.dir_fd_),
      unusable_(std::move(other.unusable_)) {
  // Without this, the moved-from object's destructor would close the descriptor now in use here.
  other.dir_fd_ = -1;
}

// If a long path's directory could not be opened, the full path is tried and fails as too long, so
// no request is seen.
int StopSignal::lstat_entry(struct stat& entry) const {
  if (dir_fd_ >= 0) return ::fstatat(dir_fd_, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW);
  return ::lstat(path_.c_str(), &entry);
}

int StopSignal::stat_target(struct stat& target) const {
  if (dir_fd_ >= 0) return ::fstatat(dir_fd_, name_.c_str(), &target, 0);
  return ::stat(path_.c_str(), &target);
}

bool StopSignal::should_stop() const {
  struct stat entry {};
  if (lstat_entry(entry) != 0) return false;
  // The owner compared is that of the link itself, not of its target.
  if (entry.st_uid != ::geteuid()) return false;
  struct stat target {};
  return stat_target(target) == 0;  // a dangling link does not count
}

StopRemoval StopSignal::remove() const {
  if (!should_stop()) return {};
  struct stat entry {};
  // Not followed, so a link to a directory passes this check and is unlinked.
  if (lstat_entry(entry) == 0 && S_ISDIR(entry.st_mode)) return {StopRemoval::Outcome::kDirectory, 0};
  const int removed = dir_fd_ >= 0 ? ::unlinkat(dir_fd_, name_.c_str(), 0) : ::unlink(path_.c_str());
  if (removed == 0 || errno == ENOENT) return {StopRemoval::Outcome::kRemoved, 0};  // ENOENT: another run took it
  return {StopRemoval::Outcome::kFailed, errno};
}

}  // namespace presence
