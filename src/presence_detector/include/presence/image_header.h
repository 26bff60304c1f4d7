#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace presence {

// The formats this build's image decoder takes, told apart by their first
// bytes as the decoder tells them: every other byte string is refused.
enum class ImageKind { kBmp, kJpeg, kPng };

// What an image's bytes declare, read as the decoder will read them, before
// anything is decoded: a file or frame of a few hundred bytes can declare
// gigapixels, or thousands of progressive scans, and the decoder allocates
// and works for what is declared.
struct ImageHeader {
  ImageKind kind = ImageKind::kJpeg;
  int64_t width = 0;  // below 2^32, as the formats store it
  int64_t height = 0;
  // JPEG: every scan the decoder can reach, counted from the start of
  // image to its end (or the end of the bytes); 1 for the other formats.
  int scans = 1;
  uint64_t pixels() const { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
};

// The most scans of a JPEG that are decoded. A progressive encoder writes
// about ten (one DC pass and a few AC passes per component); each scan costs
// a pass over every block of its components, so 100 scans of the largest
// image the detector takes still decode within a fraction of a second.
constexpr int kMaxJpegScans = 100;

// The header, or why the bytes are not an image the decoder would read
// (another format, a JPEG whose markers the decoder would refuse, a header
// cut short).
struct HeaderReading {
  std::optional<ImageHeader> header;
  std::string problem;  // when there is no header
};
HeaderReading read_image_header(const unsigned char* data, size_t size);

// Throws (face_detector::Error for the pixel budget, std::runtime_error for
// the scans) when the image costs more to decode than the detector allows.
void check_decoding_cost(const ImageHeader& header);

// The header read and its cost checked: throws with the problem.
ImageHeader checked_image_header(const unsigned char* data, size_t size);

}  // namespace presence
