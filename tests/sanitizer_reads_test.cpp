// What the lock leaves readable for the undefined-behaviour sanitizer: its
// options and command line from /proc, and each suppressions file that its
// options name.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "sanitizer_reads.h"

namespace {

TEST(SanitizerReads, TheSuppressionsFilesTheOptionsNameAreReadable) {
#if defined(PD_SANITIZER_RUNTIME)
  const std::vector<std::string> proc = {"/proc/self/environ", "/proc/self/cmdline"};
  const auto with = [&proc](const std::vector<std::string>& more) {
    std::vector<std::string> paths = proc;
    paths.insert(paths.end(), more.begin(), more.end());
    return paths;
  };
  const struct {
    std::optional<std::string> options;
    std::vector<std::string> paths;
  } cases[] = {
      {std::nullopt, proc},
      {"print_stacktrace=1", proc},
      {"suppressions=/a.supp", with({"/a.supp"})},
      {"halt_on_error=1:suppressions=/a.supp:print_stacktrace=1", with({"/a.supp"})},
      {"suppressions=/a.supp,suppressions=/b.supp", with({"/a.supp", "/b.supp"})},
      {"halt_on_error=1 suppressions=/a.supp", with({"/a.supp"})},
      {"my_suppressions=/a.supp", proc},  // part of a longer name
  };
#else
  const struct {
    std::optional<std::string> options;
    std::vector<std::string> paths;
  } cases[] = {{"suppressions=/a.supp", {}}};  // no sanitizer: nothing it reads
#endif
  const char* given = std::getenv("UBSAN_OPTIONS");
  const std::optional<std::string> saved = given ? std::optional<std::string>(given) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.value_or("(unset)"));
    if (c.options)
      ::setenv("UBSAN_OPTIONS", c.options->c_str(), 1);
    else
      ::unsetenv("UBSAN_OPTIONS");
    EXPECT_EQ(presence::sanitizer_reads_after_lock(), c.paths);
  }
  if (saved)
    ::setenv("UBSAN_OPTIONS", saved->c_str(), 1);
  else
    ::unsetenv("UBSAN_OPTIONS");
}

}  // namespace
