// The descriptors the process holds: listed where no range can be closed at
// once (macOS, Linux before close_range), exactly what is open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "posix/fds.h"

using posix::open_descriptors_from;

namespace {

bool contains(const std::vector<int>& fds, int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); }

TEST(OpenDescriptors, ListsEachOpenOneFromTheFirstAskedOnceAndNoneClosed) {
  const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(low, STDERR_FILENO);
  const int high = fcntl(low, F_DUPFD_CLOEXEC, 250);
  const int closed = fcntl(low, F_DUPFD_CLOEXEC, 240);
  ASSERT_GT(high, 0);
  ASSERT_EQ(close(closed), 0);

  for (const int first : {0, low, low + 1}) {
    SCOPED_TRACE(first);
    std::vector<int> listed = open_descriptors_from(first);
    EXPECT_EQ(contains(listed, low), first <= low);
    EXPECT_TRUE(contains(listed, high));
    EXPECT_FALSE(contains(listed, closed));
    if (first == 0) {
      for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) EXPECT_TRUE(contains(listed, standard));
    }
    for (const int fd : listed) {
      EXPECT_GE(fd, first);
      EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd << " is listed but not open (the listing's own?)";
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a descriptor listed twice";
  }
  close(high);
  close(low);
}

}  // namespace
