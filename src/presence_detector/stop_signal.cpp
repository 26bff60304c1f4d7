#include "stop_signal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "path_text.h"

namespace presence {

std::string get_stop_signal_path() {
  const char* dir = std::getenv("TMPDIR");
  return join_path(dir ? dir : "/tmp", "presence_detector.stop");
}

namespace {

bool is_stop_request(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return false;
  if (entry.st_uid != ::geteuid()) return false;
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0;  // a dangling link does not count
}

}  // namespace

bool should_stop() { return is_stop_request(get_stop_signal_path()); }

void remove_stop_signal() {
  const std::string path = get_stop_signal_path();
  if (is_stop_request(path)) (void)::unlink(path.c_str());
}

}  // namespace presence
