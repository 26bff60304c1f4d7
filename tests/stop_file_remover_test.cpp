// The stop file remover as its parent sees it: it removes on request, holds
// nothing of the parent's, and ends when the parent's end of its channel
// closes, which is how it notices its parent's end on every system.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "posix/helper.h"
#include "stop_file_remover.h"
#include "stop_signal.h"
#include "temp_dir.h"
#include "test_pipe.h"

using namespace presence;
using namespace std::chrono_literals;

namespace {

TEST(StopFileRemover, RemovesOnRequestHoldsNoPipeOfItsParentAndEndsAtTheEndOfItsChannel) {
  TempDir dir("presence-remover");
  const StopSignal stop(dir.path() + "/presence_detector.stop");
  TestPipe host;  // a pipe of the parent's, which a forked process holds until it closes it
  StopFileRemover remover(stop);
  ASSERT_TRUE(remover.running()) << remover.failure();
  host.close_writer();
  EXPECT_TRUE(host.writers_gone_within(1s)) << "the remover holds the parent's pipe";

  std::ofstream(stop.path()) << "";
  EXPECT_EQ(remover.remove().outcome, StopRemoval::Outcome::kRemoved);
  EXPECT_FALSE(std::ifstream(stop.path()).good());
  EXPECT_EQ(remover.remove().outcome, StopRemoval::Outcome::kNoRequest);

  // The parent's end closes, as when the parent is killed: /dev/null takes
  // the channel's number, so that the remover's destructor closes only that.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, remover.channel_fd()), remover.channel_fd());
  close(null_fd);
  const bool ended = posix::reap_within(remover.pid(), 1000);
  EXPECT_TRUE(ended) << "the remover outlived its channel";
  if (!ended) kill(remover.pid(), SIGKILL);  // or its destructor would wait for it
}

}  // namespace
