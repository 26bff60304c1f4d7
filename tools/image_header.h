#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The size an image file declares, read from its header without decoding,
// so that a file of a few kilobytes declaring gigapixels can be refused
// before the decoder allocates for it.
struct DeclaredSize {
  int64_t width = 0;  // below 2^32, as the formats store it
  int64_t height = 0;
  uint64_t pixels() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
};

// A PNG's IHDR or a JPEG's start-of-frame marker (the one the decoder uses:
// the first). Empty for a file that is neither, or whose header ends early.
std::optional<DeclaredSize> declared_image_size(const std::string& path);

// What the JPEG frames inside a file (an MJPG AVI) declare: the first and the
// largest start-of-frame marker found anywhere in it after a start-of-image.
// Every frame the decoder reads is bytes of the file, so none can be larger.
// Empty when there is none, or the file cannot be read.
struct DeclaredFrames {
  DeclaredSize first;
  DeclaredSize largest;  // by pixel count
};
std::optional<DeclaredFrames> declared_jpeg_frames(const std::string& path);
