#include "stop_file_remover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "descriptors.h"

namespace presence {
namespace {

// One answer: the outcome, then the removal's errno.
struct Answer {
  int outcome;
  int error;
};

bool read_whole(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The remover's life: it holds nothing of the parent's but its channel, the
// stop file's directory and standard streams on /dev/null (so that no pipe of
// the host's stays open in it), and it outlives no request of the parent's
// clean-up: the signals that end the parent leave it alone.
[[noreturn]] void serve(const StopSignal& stop, int channel, pid_t parent) {
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(0);
  ::prctl(PR_SET_NAME, "pd-stop-remover", 0, 0, 0);  // told apart from the detector in ps and top
#else
  (void)parent;
#endif
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) (void)::signal(signal, SIG_IGN);
  std::vector<int> keep = {channel};
  if (stop.directory_fd() >= 0) keep.push_back(stop.directory_fd());
  close_descriptors_except(STDERR_FILENO + 1, keep);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null_fd >= 0)
      ::dup2(null_fd, fd);
    else
      ::close(fd);
  }
  if (null_fd > STDERR_FILENO) ::close(null_fd);

  char request = 0;
  while (read_whole(channel, &request, 1)) {
    const StopRemoval removal = stop.remove();
    const Answer answer{static_cast<int>(removal.outcome), removal.error};
    if (!write_whole(channel, &answer, sizeof answer)) break;
  }
  ::_exit(0);  // the parent's end has closed: no clean-up of the parent's state here
}

}  // namespace

StopFileRemover::StopFileRemover(const StopSignal& stop) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    failure_ = std::string("cannot make the stop file remover's channel: ") + std::strerror(errno);
    return;
  }
  for (const int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    failure_ = std::string("cannot start the stop file remover: ") + std::strerror(errno);
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid_ == 0) serve(stop, ends[1], parent);
  ::close(ends[1]);
  channel_ = ends[0];
}

StopFileRemover::~StopFileRemover() {
  if (channel_ >= 0) ::close(channel_);
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

StopRemoval StopFileRemover::remove() {
  const char request = 'r';
  Answer answer{};
  if (!write_whole(channel_, &request, 1) || !read_whole(channel_, &answer, sizeof answer))
    return {StopRemoval::Outcome::kFailed, ECHILD};
  return {static_cast<StopRemoval::Outcome>(answer.outcome), answer.error};
}

}  // namespace presence
