/*
 * Builds the path where the model should lie, without checking that it is there: under Resources
 * when the running executable sits in a bundle's Contents/MacOS, otherwise two levels above the
 * program directory.
 */
#include "model_location.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "path_text.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace presence {

const char* const kModelRelativePath = PD_MODEL_RELATIVE_PATH;  // from the build: scripts/lib.sh

namespace {

std::string executable_real_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  // Given no room, this call fails but stores the needed size, which the second call relies on.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return "";
  char resolved[PATH_MAX];
  if (!realpath(raw.data(), resolved)) return "";
  return resolved;
#else
  char resolved[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the length must come from n.
  return std::string(resolved, static_cast<size_t>(n));
#endif
}

}  // namespace

std::string packaged_resource_directory() {
  const std::string macos_dir = text::parent_directory(executable_real_path());
  if (text::last_component(macos_dir) != "MacOS") return "";
  const std::string contents_dir = text::parent_directory(macos_dir);
  if (text::last_component(contents_dir) != "Contents") return "";
  // For example, /X.app/Contents/MacOS/run gives /X.app/Contents/Resources.
  return contents_dir + "/Resources";
}

std::string locate_model(const std::string& program_dir) {
  const std::string resources = packaged_resource_directory();
  if (!resources.empty()) return text::join_path(resources, kModelRelativePath);
  return text::join_path(program_dir, std::string("../../") + kModelRelativePath);
}

bool path_exists(const std::string& path) {
  struct stat info {};
  // stat follows links: a dangling one counts as absent, while a directory counts as present.
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace presence
