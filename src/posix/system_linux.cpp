/*
 * Closes descriptor ranges by raw system call and renames the process through prctl.
 */
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "system.h"

namespace posix::system {

bool close_range(unsigned first, unsigned last) {
#if defined(SYS_close_range)
  // A kernel without the call fails here, which also gives false.
  return ::syscall(SYS_close_range, first, last, 0U) == 0;
#else
  (void)first;
  (void)last;
  return false;
#endif
}

void name_this_process(const char* name) { (void)::prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace posix::system
