/*
 * Joins and splits paths by their slashes alone, without consulting the file system.
 */
#include "path_text.h"

namespace text {

std::string join_path(const std::string& head, const std::string& tail) {
  if (head.empty()) return tail;
  if (head.back() == '/') return head + tail;
  return head + "/" + tail;
}

std::string parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace text
