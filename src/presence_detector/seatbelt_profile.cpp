#include "seatbelt_profile.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "path_text.h"

namespace presence {
namespace {

// Last matching rule wins: everything the loop does is allowed, then network,
// programs, every write (removal included: the stop file remover does that),
// reading the user's and other users' files, and code generated at run time
// are taken away. Metadata stays readable everywhere: the stop test needs it.
constexpr const char* kProfileHead = R"((version 1)
(allow default)
(deny network*)
(deny process-exec*)
(deny process-fork)
(deny file-write*)
(deny file-read-data file-read-xattr
  (subpath "/Users") (subpath "/Volumes") (subpath "/Network")
  (subpath "/private/var/folders") (subpath "/private/tmp") (subpath "/private/var/root"))
)";
// MAP_JIT memory, on Apple silicon the only way to execute pages that no
// signed image holds. Kept apart: a system whose Seatbelt lacks the operation
// refuses the whole profile, and the lock is then retried without it.
constexpr const char* kNoNewCode = "(deny dynamic-code-generation)\n";

// Seatbelt matches resolved paths (/private/var/..., not /var/...).
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return buffer;
  if (!::realpath(text::parent_directory(path).c_str(), buffer)) return path;
  return text::join_path(buffer, text::last_component(path));
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

SeatbeltProfile seatbelt_profile(const LockRequest& request, bool no_new_code) {
  SeatbeltProfile profile;
  profile.text = kProfileHead;
  // Each readable path given back through a parameter, READABLE_PATH_0 onwards.
  for (const std::string& path : request.readable_paths) {
    const std::string name = "READABLE_PATH_" + std::to_string(profile.parameters.size());
    profile.parameters.emplace_back(name, resolved(path));
    profile.text += std::string("(allow file-read-data file-read-xattr (") +
                    (is_directory(path) ? "subpath" : "literal") + " (param \"" + name + "\")))\n";
  }
  if (no_new_code) profile.text += kNoNewCode;
  return profile;
}

}  // namespace presence
