// The descriptors the process holds: listed where no range can be closed at
// once (macOS, Linux before close_range), exactly what is open; and closed
// from a number up, but those kept. Built twice on Linux: with this system's
// unit (close_range), and with macOS's (each open one closed in turn).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "posix/fds.h"

using posix::open_descriptors_from;

namespace {

// Sets up descriptors at known places, two open and one closed again, and compares the listing
// with them from three starting points. The test looks both ways: the known descriptors must be in
// the list, and each number in the list must be open.
bool contains(const std::vector<int>& fds, int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); }

TEST(OpenDescriptors, ListsEachOpenOneFromTheFirstAskedOnceAndNoneClosed) {
  const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(low, STDERR_FILENO);
  // F_DUPFD_CLOEXEC takes the lowest free number from 250 up, which leaves a gap above low for the
  // listing to cross.
  const int high = fcntl(low, F_DUPFD_CLOEXEC, 250);
  const int closed = fcntl(low, F_DUPFD_CLOEXEC, 240);
  ASSERT_GT(high, 0);
  ASSERT_EQ(close(closed), 0);

  // Starting at low shows that the bound is inclusive; low + 1 must drop low and keep high.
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
    // Sorting puts equal numbers side by side, where adjacent_find can see them.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a descriptor listed twice";
  }
  close(high);
  close(low);
}

// Runs `body` in a child, whose exit status is the result: 0 when it held.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// What start-up does to what the host left open (nothing kept), and what the
// stop file remover does (its channel and a long path's directory kept): the
// kept descriptors and the standard ones stay; those between, below and above
// the kept ones go, pipes, sockets and files alike.
TEST(CloseDescriptors, TheKeptOnesAndTheStandardOnesStayAndAllOthersGo) {
  for (const bool keep_some : {false, true}) {
    SCOPED_TRACE(keep_some ? "some kept" : "none kept");
    EXPECT_EQ(in_child([keep_some] {
                int pipe_ends[2];
                if (pipe(pipe_ends) != 0) return 2;
                const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                int files[4];
                for (int& fd : files) fd = open("/dev/null", O_RDONLY);
                const int high = fcntl(files[0], F_DUPFD, 300);
                const int kept_high = fcntl(files[0], F_DUPFD, 200);
                if (sock < 0 || high < 0 || kept_high < 0) return 2;
                std::vector<int> kept;
                if (keep_some) kept = {kept_high, files[2], pipe_ends[1]};
                posix::close_descriptors_except(STDERR_FILENO + 1, kept);
                for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                  if (!is_open(fd)) return 3;
                for (const int fd :
                     {pipe_ends[0], pipe_ends[1], sock, files[0], files[1], files[2], files[3], high, kept_high}) {
                  const bool should_stay = std::find(kept.begin(), kept.end(), fd) != kept.end();
                  if (is_open(fd) != should_stay) return 4;
                }
                return 0;
              }),
              0);
  }
}

}  // namespace
