#pragma once

#include <string>
#include <vector>

namespace presence {

// What the undefined-behaviour sanitizer opens at its first report, which
// can come after the lock: it reads its options from /proc/self/environ then,
// and its suppressions file. Empty unless the program is built with the
// sanitizers; the lock's filter is the same either way.
std::vector<std::string> sanitizer_reads_after_lock();

}  // namespace presence
