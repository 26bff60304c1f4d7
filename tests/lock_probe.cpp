// A program that locks itself as the detector does, then makes one attempt and
// reports how it went, for tests that need the lock in a freshly executed
// process (on macOS, forking a process with the system's frameworks loaded and
// going on without exec is not safe).
//
//   lock_probe locked|unlocked ATTEMPT DIR PORT
//
// DIR is the stop signal file's directory; PORT a TCP port listening on the
// loopback address. As in the detector, a stop file remover is started before
// the lock. Standard output gets "result 0" when the attempt worked, else
// "result ERRNO". Exit status 3: the lock could not be installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "presence/process_lock.h"
#include "sanitizer_reads.h"
#include "stop_file_remover.h"
#include "stop_signal.h"

extern char** environ;

namespace {

int outcome(bool worked) { return worked ? 0 : errno; }

int create_file(const std::string& dir) {
  const int fd = ::open((dir + "/created").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return outcome(fd >= 0);
}

int connect_to_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = outcome(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  ::close(fd);
  return result;
}

int spawn_true() {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  pid_t child = -1;
  const int error = ::posix_spawn(&child, "/usr/bin/true", nullptr, nullptr, argv, environ);
  if (error != 0) return error;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return errno;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -2;
}

int unlink_file(const std::string& path) { return outcome(::unlink(path.c_str()) == 0); }

// The stop file's removal as the detector asks for it; -2 when the file is still there.
int remove_through_remover(presence::StopFileRemover& remover, const presence::StopSignal& stop) {
  const presence::StopRemoval removal = remover.remove();
  if (removal.outcome != presence::StopRemoval::Outcome::kRemoved) return removal.error ? removal.error : -2;
  return stop.should_stop() ? -2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fprintf(stderr, "usage: lock_probe locked|unlocked ATTEMPT DIR PORT\n");
    return 2;
  }
  const std::string mode = argv[1], attempt = argv[2], dir = argv[3];
  const int port = std::atoi(argv[4]);
  const presence::StopSignal stop(dir + "/presence_detector.stop");
  presence::StopFileRemover remover(stop);
  if (!remover.running()) {
    (void)std::fprintf(stderr, "lock_probe: no remover: %s\n", remover.failure().c_str());
    return 3;
  }
  if (mode == "locked") {
    try {
      presence::lock_process(
          presence::LockRequest{STDOUT_FILENO, remover.channel_fd(), presence::sanitizer_reads_after_lock()});
    } catch (const std::exception& e) {
      (void)std::fprintf(stderr, "lock failed: %s\n", e.what());
      return 3;
    }
  }
  int result;
  if (attempt == "create") {
    result = create_file(dir);
  } else if (attempt == "connect") {
    result = connect_to_loopback(port);
  } else if (attempt == "spawn") {
    result = spawn_true();
  } else if (attempt == "unlink-other") {
    result = unlink_file(dir + "/other");
  } else if (attempt == "unlink-stop") {
    result = unlink_file(dir + "/presence_detector.stop");
  } else if (attempt == "remover") {
    result = remove_through_remover(remover, stop);
  } else {
    (void)std::fprintf(stderr, "lock_probe: unknown attempt %s\n", attempt.c_str());
    return 2;
  }
  std::printf("result %d\n", result);
  return 0;
}
