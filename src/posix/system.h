#pragma once

// What differs between the systems under the POSIX layer, one source per
// system (system_linux.cpp, system_macos.cpp), chosen by the build.

namespace posix::system {

// Closes [first, last] in one call; false where the system cannot.
bool close_range(unsigned first, unsigned last);

// Names this process as ps and top show it, where the system lets a process
// rename itself (Linux, 15 characters); elsewhere it keeps its parent's name.
void name_this_process(const char* name);

}  // namespace posix::system
