// The stop signal file at the edges of the system's path limit: a path one
// call can take is used as it is; a longer one through its directory, opened
// once; a directory too long for that too is said to be unusable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "stop_signal.h"
#include "temp_dir.h"

using presence::StopRemoval;
using presence::StopSignal;

namespace {

const std::string kName = "presence_detector.stop";

std::string stop_path_in(std::string dir) { return dir.append("/").append(kName); }

// A directory whose path is exactly `length` bytes, made below `base` one
// component at a time (relative to the last, so no call sees the whole path);
// its descriptor, or -1.
int make_directory_of_length(const std::string& base, size_t length, std::string& path) {
  path = base;
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0 && path.size() < length) {
    size_t piece = std::min<size_t>(length - path.size(), 201);  // "/" and up to 200 characters
    if (length - path.size() - piece == 1) --piece;              // never leave a lone "/" to add
    const std::string component(piece - 1, 'd');
    const int next = mkdirat(fd, component.c_str(), 0700) == 0
                         ? openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    close(fd);
    fd = next;
    path += "/" + component;
  }
  return fd;
}

TEST(StopSignal, ObeysAndRemovesTheFileUpToTheLongestDirectoryAPathCallTakes) {
  const struct {
    size_t directory_length;
    bool by_directory;  // reached through its directory's descriptor
  } cases[] = {
      {PATH_MAX - 1 - 1 - kName.size(), false},  // the whole path is the longest one call takes
      {PATH_MAX - 1 - kName.size(), true},       // one byte more
      {PATH_MAX - 1, true},                      // the longest directory one call opens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("directory of " + std::to_string(c.directory_length) + " bytes");
    TempDir base("stop-limits");
    std::string dir;
    const int dir_fd = make_directory_of_length(base.path(), c.directory_length, dir);
    ASSERT_GE(dir_fd, 0);
    ASSERT_EQ(dir.size(), c.directory_length);
    const StopSignal stop(stop_path_in(dir));
    EXPECT_EQ(stop.unusable_reason(), "");
    EXPECT_EQ(stop.directory_fd() >= 0, c.by_directory);
    EXPECT_FALSE(stop.should_stop());
    close(openat(dir_fd, kName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(stop.should_stop());
    EXPECT_EQ(stop.remove().outcome, StopRemoval::Outcome::kRemoved);
    EXPECT_NE(faccessat(dir_fd, kName.c_str(), F_OK, 0), 0) << "still there";
    close(dir_fd);
  }
}

TEST(StopSignal, ADirectoryTooLongForOneCallIsSaidToBeUnusable) {
  TempDir base("stop-limits");
  std::string dir;
  const int dir_fd = make_directory_of_length(base.path(), PATH_MAX, dir);
  ASSERT_GE(dir_fd, 0);
  close(dir_fd);
  const StopSignal stop(stop_path_in(dir));
  EXPECT_NE(stop.unusable_reason().find("longer than the system's limit of " + std::to_string(PATH_MAX - 1)),
            std::string::npos)
      << stop.unusable_reason();
  EXPECT_NE(stop.unusable_reason().find("too long as well"), std::string::npos) << stop.unusable_reason();
  EXPECT_FALSE(stop.should_stop());
}

}  // namespace
