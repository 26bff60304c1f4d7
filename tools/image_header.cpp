#include "image_header.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Only a regular file is read: opening a FIFO would wait for a writer.
File open_regular_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  return File(std::fopen(path.c_str(), "rb"));
}

uint32_t big_endian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Start-of-frame markers: every coding process, none of DHT (C4), JPG (C8) and DAC (CC).
bool is_start_of_frame(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The frame header after the marker: length, precision, height, width, components.
std::optional<DeclaredSize> frame_size(const unsigned char* header) {
  const uint32_t length = big_endian(header, 2);
  const int precision = header[2];
  const int components = header[7];
  if (components < 1 || components > 4 || length != 8u + 3u * components) return std::nullopt;
  if (precision != 8 && precision != 12 && precision != 16) return std::nullopt;
  return DeclaredSize{big_endian(header + 5, 2), big_endian(header + 3, 2)};
}

// Walks a JPEG's marker segments from after its SOI to the first frame header.
std::optional<DeclaredSize> jpeg_size(std::FILE* file) {
  for (;;) {
    int c = std::fgetc(file);
    if (c != 0xFF) return std::nullopt;
    while (c == 0xFF) c = std::fgetc(file);                       // fill bytes
    if (c == EOF || c == 0xD9 || c == 0xDA) return std::nullopt;  // no frame header before the image data
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;          // markers without a segment
    unsigned char header[8];
    if (is_start_of_frame(c)) {
      if (std::fread(header, 1, sizeof header, file) != sizeof header) return std::nullopt;
      return frame_size(header);
    }
    if (std::fread(header, 1, 2, file) != 2) return std::nullopt;
    const uint32_t length = big_endian(header, 2);
    if (length < 2 || std::fseek(file, static_cast<long>(length - 2), SEEK_CUR) != 0) return std::nullopt;
  }
}

}  // namespace

std::optional<DeclaredSize> declared_image_size(const std::string& path) {
  const File file = open_regular_file(path);
  if (!file) return std::nullopt;
  unsigned char start[24];
  const size_t got = std::fread(start, 1, sizeof start, file.get());
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The PNG signature, then the IHDR chunk: length, type, width, height.
  if (got == sizeof start && std::memcmp(start, kPng, sizeof kPng) == 0 && std::memcmp(start + 12, "IHDR", 4) == 0)
    return DeclaredSize{big_endian(start + 16, 4), big_endian(start + 20, 4)};
  if (got >= 2 && start[0] == 0xFF && start[1] == 0xD8) {
    if (std::fseek(file.get(), 2, SEEK_SET) != 0) return std::nullopt;
    return jpeg_size(file.get());
  }
  return std::nullopt;
}

std::optional<DeclaredFrames> declared_jpeg_frames(const std::string& path) {
  const File file = open_regular_file(path);
  if (!file) return std::nullopt;
  std::optional<DeclaredFrames> frames;
  // Read in blocks; a block keeps the last bytes of the one before, so that a
  // marker and its frame header may straddle two reads.
  constexpr size_t kBlock = 1 << 16, kOverlap = 10;
  std::vector<unsigned char> buffer(kBlock + kOverlap);
  size_t kept = 0;
  bool seen_start = false;
  for (;;) {
    const size_t got = std::fread(buffer.data() + kept, 1, kBlock, file.get());
    const size_t end = kept + got;
    const size_t last = got == 0 ? end : (end > kOverlap ? end - kOverlap : 0);  // scan up to here this round
    for (size_t i = 0; i + 1 < end && i < last; ++i) {
      if (buffer[i] != 0xFF) continue;
      const int marker = buffer[i + 1];
      if (marker == 0xD8) seen_start = true;
      if (!seen_start || !is_start_of_frame(marker) || i + 2 + 8 > end) continue;
      const std::optional<DeclaredSize> size = frame_size(&buffer[i + 2]);
      if (!size) continue;
      if (!frames) frames = DeclaredFrames{*size, *size};
      if (size->pixels() > frames->largest.pixels()) frames->largest = *size;
    }
    if (got == 0) break;
    kept = end - last;
    std::memmove(buffer.data(), buffer.data() + last, kept);
  }
  return std::ferror(file.get()) ? std::nullopt : frames;
}
