#include "process_lock.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "path_text.h"
#include "posix/errors.h"

// Apple's published header, where the SDK has one: a declaration below that it makes too must
// match it, or this unit does not compile. It marks the calls deprecated, as they are.
#if __has_include(<sandbox.h>)
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <sandbox.h>
#endif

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
  if (!::realpath(text::parent_directory(path).c_str(), buffer)) return path;
  return text::join_path(buffer, text::last_component(path));
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Applies the profile; returns Seatbelt's error, or "" once it holds.
std::string apply(const SeatbeltProfile& profile) {
  std::vector<const char*> parameters;
  for (const auto& [name, value] : profile.parameters) {
    parameters.push_back(name.c_str());
    parameters.push_back(value.c_str());
  }
  parameters.push_back(nullptr);
  char* error = nullptr;
  if (sandbox_init_with_parameters(profile.text.c_str(), 0, parameters.data(), &error) == 0) return "";
  const std::string reason = error ? error : "unknown error";
  if (error) sandbox_free_error(error);
  return reason;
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

LockOutcome lock_process(const LockRequest& request) {
  LockOutcome outcome;
  const struct rlimit no_core { 0, 0 };
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
    throw ProcessLockError("cannot lock the process: " + posix::failure("setrlimit(RLIMIT_CORE)", errno));
  // A packaged helper already runs in the host application's sandbox, which it
  // inherits; a second profile would be refused.
  if (sandbox_check(::getpid(), nullptr, 0) == 1) return outcome;

  const std::string refusal = apply(seatbelt_profile(request, true));
  if (refusal.empty()) return outcome;
  const std::string without = apply(seatbelt_profile(request, false));
  if (!without.empty()) throw ProcessLockError("cannot lock the process: the sandbox profile was refused: " + without);
  outcome.missing_layers.push_back("rule against generated code (" + refusal + ")");
  return outcome;
}

}  // namespace presence
