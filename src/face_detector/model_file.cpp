#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "face_detector/detector_error.h"

namespace face_detector {

std::vector<uint8_t> read_model_file(const std::string& path) {
  // Opened without blocking, so that a FIFO at the path cannot hold the open
  // until a writer comes; fstat then admits only a regular file. (A socket
  // cannot be opened at all: ENXIO.)
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ModelLoadError(errno == ENXIO ? "it is not a regular file" : std::strerror(errno));
  struct FdCloser {
    explicit FdCloser(int descriptor) : fd(descriptor) {}
    ~FdCloser() { ::close(fd); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    FdCloser(FdCloser&&) = delete;
    FdCloser& operator=(FdCloser&&) = delete;
    int fd;
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw ModelLoadError(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw ModelLoadError("it is a directory");
  if (!S_ISREG(info.st_mode)) throw ModelLoadError("it is not a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxModelFileBytes) throw ModelLoadError("the file is too large");
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ModelLoadError(std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace face_detector
