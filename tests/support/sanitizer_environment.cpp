/*
 * Adds macOS sanitizer settings to a list of NAME=value entries, editing each variable's entry in
 * place or appending one.
 */
#include "sanitizer_environment.h"

#include <algorithm>

namespace {

// The "=" keeps a longer name that merely begins with `name` from matching.
bool names(const std::string& entry, const std::string& name) { return entry.rfind(name + "=", 0) == 0; }

// The entry for `name`, made if there is none.
std::string& entry_for(std::vector<std::string>& environment, const std::string& name) {
  const auto found =
      std::find_if(environment.begin(), environment.end(), [&](const std::string& e) { return names(e, name); });
  if (found != environment.end()) return *found;
  return environment.emplace_back(name + "=");
}

}  // namespace

std::vector<std::string> with_sanitizer_settings(std::vector<std::string> environment, SanitizerPlatform platform) {
  if (platform != SanitizerPlatform::kMacOS) return environment;
  std::string& asan = entry_for(environment, "ASAN_OPTIONS");
  // "ASAN_OPTIONS=a=1" needs the separator; an entry just made ends in '=' and does not.
  if (asan.back() != '=') asan += ':';
  asan += "detect_container_overflow=0";
  // This may append and reallocate the vector, so `asan` must not be used after it.
  std::string& nano = entry_for(environment, "MallocNanoZone");
  if (nano.back() == '=') nano += '0';
  return environment;
}
