/*
 * Reads a regular file into memory through a single descriptor, so the type and size checked
 * belong to the very file that is read. The size is checked before the buffer is allocated.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "posix/io.h"

namespace {

// Owns the descriptor; with copies and moves deleted, it is closed exactly once.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) (void)::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int fd;
};

}  // namespace

std::vector<unsigned char> read_image_file(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once, so the type check below can refuse it.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw std::runtime_error("cannot read the image");
  if (static_cast<uint64_t>(info.st_size) > kMaxImageFileBytes)
    throw std::runtime_error("the image file is larger than the " + std::to_string(kMaxImageFileBytes >> 20) +
                             " MiB read");
  std::vector<unsigned char> bytes(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    // One read may give less than asked. Bytes added after fstat are not read.
    const ssize_t n = posix::read_some(file.fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;  // a file cut short meanwhile: what was read is the image
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}
