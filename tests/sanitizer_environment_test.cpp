// The sanitizer settings a test's child gets on top of its environment: on macOS the two
// without which every check of a child's standard error would fail there, on Linux none;
// the macOS value run here too, both as a rule and through a real child.
#include "sanitizer_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using Entries = std::vector<std::string>;

struct Case {
  const char* what;
  SanitizerPlatform platform;
  Entries given;
  Entries expected;
};

TEST(SanitizerEnvironment, AddsWhatThePlatformNeedsAndKeepsWhatWasGiven) {
  const Case cases[] = {
      {"macOS, nothing given",
       SanitizerPlatform::kMacOS,
       {"HOME=/h"},
       {"HOME=/h", "ASAN_OPTIONS=detect_container_overflow=0", "MallocNanoZone=0"}},
      {"macOS, options given",
       SanitizerPlatform::kMacOS,
       {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
       {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_container_overflow=0", "MallocNanoZone=0"}},
      {"macOS, empty options",
       SanitizerPlatform::kMacOS,
       {"ASAN_OPTIONS="},
       {"ASAN_OPTIONS=detect_container_overflow=0", "MallocNanoZone=0"}},
      {"macOS, the nano zone chosen by the caller",
       SanitizerPlatform::kMacOS,
       {"MallocNanoZone=1"},
       {"MallocNanoZone=1", "ASAN_OPTIONS=detect_container_overflow=0"}},
      {"Linux",
       SanitizerPlatform::kLinux,
       {"ASAN_OPTIONS=detect_leaks=0", "HOME=/h"},
       {"ASAN_OPTIONS=detect_leaks=0", "HOME=/h"}},
  };
  for (const Case& c : cases) EXPECT_EQ(with_sanitizer_settings(c.given, c.platform), c.expected) << c.what;
}

// The environment a real child is started with, as `env` prints it.
Entries child_environment(SanitizerPlatform platform) {
  ChildProcess::Options options;
  options.set_env["ASAN_OPTIONS"] = "detect_leaks=0";
  options.unset_env = {"MallocNanoZone"};
  options.sanitizer_platform = platform;
  ChildProcess child({"/usr/bin/env"}, options);
  Entries entries = child.read_all_lines();
  EXPECT_TRUE(child.wait().exited);
  return entries;
}

bool holds(const Entries& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(SanitizerEnvironment, EveryChildGetsItsPlatformsSettings) {
  const Entries on_macos = child_environment(SanitizerPlatform::kMacOS);
  EXPECT_TRUE(holds(on_macos, "ASAN_OPTIONS=detect_leaks=0:detect_container_overflow=0"));
  EXPECT_TRUE(holds(on_macos, "MallocNanoZone=0"));
  const Entries on_linux = child_environment(SanitizerPlatform::kLinux);
  EXPECT_TRUE(holds(on_linux, "ASAN_OPTIONS=detect_leaks=0"));
  EXPECT_FALSE(std::any_of(on_linux.begin(), on_linux.end(),
                           [](const std::string& e) { return e.rfind("MallocNanoZone=", 0) == 0; }));
}

}  // namespace
