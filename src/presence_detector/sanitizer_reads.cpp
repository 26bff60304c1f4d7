#include "sanitizer_reads.h"

#include <cstdlib>

namespace presence {

std::vector<std::string> sanitizer_reads_after_lock() {
#if defined(PD_SANITIZER_RUNTIME)
  std::vector<std::string> paths = {"/proc/self/environ", "/proc/self/cmdline"};
  // UBSAN_OPTIONS is a list of name=value, separated by ':' (or spaces, commas).
  const char* options = std::getenv("UBSAN_OPTIONS");
  const std::string text = options ? options : "";
  const std::string key = "suppressions=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at > 0 && text.find_first_of(": ,\t", at - 1) != at - 1) continue;  // part of a longer name
    const size_t begin = at + key.size();
    paths.push_back(text.substr(begin, text.find_first_of(": ,\t", begin) - begin));
  }
  return paths;
#else
  return {};
#endif
}

}  // namespace presence
