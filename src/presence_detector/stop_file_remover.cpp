#include "stop_file_remover.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "posix/errors.h"
#include "posix/fds.h"
#include "posix/helper.h"
#include "posix/io.h"

namespace presence {
namespace {

// One answer: the outcome, then the removal's errno.
struct Answer {
  int outcome;
  int error;
};

// The remover holds nothing of the parent's but its channel, the stop file's
// directory and standard streams on /dev/null (so that no pipe of the host's
// stays open in it), and it outlives no request of the parent's clean-up: the
// signals that end the parent leave it alone.
posix::HelperSetup remover_setup(const StopSignal& stop, int channel) {
  posix::HelperSetup setup;
  setup.standard = {posix::HelperSetup::kNull, posix::HelperSetup::kNull, posix::HelperSetup::kNull};
  setup.close_others = true;
  setup.keep = {channel};
  if (stop.directory_fd() >= 0) setup.keep.push_back(stop.directory_fd());
  setup.ignored_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  setup.name = "pd-stop-remover";  // told apart from the detector in ps and top
  return setup;
}

// The remover's life: a request, a removal, an answer, until the parent's end
// of the channel closes, as it does when the parent ends in any way.
void serve(const StopSignal& stop, int channel) {
  char request = 0;
  while (posix::read_whole(channel, &request, 1)) {
    const StopRemoval removal = stop.remove();
    const Answer answer{static_cast<int>(removal.outcome), removal.error};
    if (!posix::write_whole(channel, &answer, sizeof answer, posix::WhenFull::kWait).whole()) break;
  }
}

}  // namespace

StopFileRemover::StopFileRemover(const StopSignal& stop) {
  int ends[2];
  if (!posix::make_socket_pair(ends)) {
    failure_ = posix::failure("cannot make the stop file remover's channel", errno);
    return;
  }
  pid_ = posix::start_helper(remover_setup(stop, ends[1]), [&stop, &ends] { serve(stop, ends[1]); });
  if (pid_ < 0) {
    failure_ = posix::failure("cannot start the stop file remover", errno);
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  ::close(ends[1]);
  channel_ = ends[0];
}

StopFileRemover::~StopFileRemover() {
  if (channel_ >= 0) ::close(channel_);
  if (pid_ > 0) (void)posix::reap(pid_);
}

StopRemoval StopFileRemover::remove() {
  const char request = 'r';
  Answer answer{};
  if (!posix::write_whole(channel_, &request, 1, posix::WhenFull::kWait).whole() ||
      !posix::read_whole(channel_, &answer, sizeof answer))
    return {StopRemoval::Outcome::kFailed, ECHILD};
  return {static_cast<StopRemoval::Outcome>(answer.outcome), answer.error};
}

}  // namespace presence
