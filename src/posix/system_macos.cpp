#include "system.h"

namespace posix::system {

// No close_range: the descriptors are closed one at a time.
bool close_range(unsigned, unsigned) { return false; }

// A process cannot rename itself: ps shows a forked helper under its parent's name.
void name_this_process(const char*) {}

}  // namespace posix::system
