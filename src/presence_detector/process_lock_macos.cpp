#include "process_lock.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "path_text.h"

extern "C" {
// libsystem_sandbox; declared deprecated, still the way processes sandbox themselves.
int sandbox_init_with_parameters(const char* profile, uint64_t flags, const char* const parameters[], char** errorbuf);
void sandbox_free_error(char* errorbuf);
int sandbox_check(pid_t pid, const char* operation, int type, ...);
}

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
  if (!::realpath(parent_directory(path).c_str(), buffer)) return path;
  return join_path(buffer, last_component(path));
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Applies the profile; returns Seatbelt's error, or "" once it holds.
std::string apply(const std::string& profile, const std::vector<std::string>& parameter_values) {
  std::vector<std::string> names;
  for (size_t i = 0; i < parameter_values.size(); ++i) names.push_back("READABLE_PATH_" + std::to_string(i));
  std::vector<const char*> parameters;
  for (size_t i = 0; i < parameter_values.size(); ++i) {
    parameters.push_back(names[i].c_str());
    parameters.push_back(parameter_values[i].c_str());
  }
  parameters.push_back(nullptr);
  char* error = nullptr;
  if (sandbox_init_with_parameters(profile.c_str(), 0, parameters.data(), &error) == 0) return "";
  const std::string reason = error ? error : "unknown error";
  if (error) sandbox_free_error(error);
  return reason;
}

}  // namespace

LockOutcome lock_process(const LockRequest& request) {
  LockOutcome outcome;
  const struct rlimit no_core {0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
    throw ProcessLockError(std::string("cannot lock the process: setrlimit(RLIMIT_CORE): ") + std::strerror(errno));
  // A packaged helper already runs in the host application's sandbox, which it
  // inherits; a second profile would be refused.
  if (sandbox_check(::getpid(), nullptr, 0) == 1) return outcome;

  // Each readable path given back by a parameter, READABLE_PATH_0 onwards.
  std::string readable_rules;
  std::vector<std::string> values;
  for (const std::string& path : request.readable_paths) {
    const std::string name = "READABLE_PATH_" + std::to_string(values.size());
    values.push_back(resolved(path));
    readable_rules += std::string("(allow file-read-data file-read-xattr (") +
                      (is_directory(path) ? "subpath" : "literal") + " (param \"" + name + "\")))\n";
  }
  const std::string profile = kProfileHead + readable_rules;
  const std::string refusal = apply(profile + kNoNewCode, values);
  if (refusal.empty()) return outcome;
  const std::string without = apply(profile, values);
  if (!without.empty()) throw ProcessLockError("cannot lock the process: the sandbox profile was refused: " + without);
  outcome.missing_layers.push_back("rule against generated code (" + refusal + ")");
  return outcome;
}

}  // namespace presence
