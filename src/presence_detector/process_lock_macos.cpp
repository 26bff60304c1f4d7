#include "process_lock.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "posix/errors.h"
#include "seatbelt_profile.h"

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
