#include "image_header.h"

#include <cstring>
#include <stdexcept>

#include "face_detector/face_detector.h"

namespace presence {
namespace {

uint32_t big_endian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

uint32_t little_endian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

HeaderReading refused(const std::string& problem) { return HeaderReading{std::nullopt, problem}; }
HeaderReading found(const ImageHeader& header) { return HeaderReading{header, ""}; }

// The JPEG marker codes the walk treats apart.
constexpr int kTem = 0x01, kSof0 = 0xC0, kDht = 0xC4, kJpg = 0xC8, kDac = 0xCC, kRst0 = 0xD0, kRst7 = 0xD7, kSoi = 0xD8,
              kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDnl = 0xDC, kDri = 0xDD, kApp0 = 0xE0, kApp15 = 0xEF, kCom = 0xFE;

bool is_frame_header(int marker) { return marker >= kSof0 && marker <= 0xCF && marker != kDht && marker != kDac; }
// The coding processes the decoder implements: baseline, extended and
// progressive, Huffman or arithmetic coded.
bool is_decodable_frame(int marker) {
  return marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
}
bool takes_no_segment(int marker) { return marker == kTem || (marker >= kRst0 && marker <= kRst7); }
// Segments the decoder reads or skips by their length; any other marker it refuses.
bool is_skipped_segment(int marker) {
  return marker == kDht || marker == kDac || marker == kDqt || marker == kDnl || marker == kDri ||
         (marker >= kApp0 && marker <= kApp15) || marker == kCom;
}

// The next marker from `at`, found as the decoder finds one both between
// segments and at the end of a scan's entropy-coded data: bytes before an FF
// are passed over, fill bytes (more FFs) swallowed, and FF 00 (a stuffed zero
// in the data) is no marker. -1 at the end of the bytes.
int next_marker(const unsigned char* data, size_t size, size_t& at) {
  for (;;) {
    const void* ff = at < size ? std::memchr(data + at, 0xFF, size - at) : nullptr;
    if (!ff) return -1;
    at = static_cast<size_t>(static_cast<const unsigned char*>(ff) - data) + 1;
    while (at < size && data[at] == 0xFF) ++at;
    if (at >= size) return -1;
    const int marker = data[at++];
    if (marker != 0) return marker;
  }
}

// A JPEG walked from after its start of image as the decoder walks it:
// segments by their lengths, the first frame header the one it decodes,
// every start of scan counted up to the end of image. What the decoder
// refuses is refused here, so that no size or scan goes unseen.
HeaderReading jpeg_header(const unsigned char* data, size_t size) {
  ImageHeader header;
  header.kind = ImageKind::kJpeg;
  header.scans = 0;
  bool seen_frame = false;
  size_t at = 2;
  for (;;) {
    const int marker = next_marker(data, size, at);
    if (marker < 0 || marker == kEoi) break;
    if (takes_no_segment(marker)) continue;
    if (marker == kSoi) return refused("a JPEG with a second start of image");
    if (at + 2 > size) break;
    const uint32_t length = big_endian(data + at, 2);
    const unsigned char* segment = data + at + 2;  // after the length
    const size_t available = size - at - 2;
    if (is_frame_header(marker)) {
      if (seen_frame) return refused("a JPEG with a second frame header");
      if (!is_decodable_frame(marker) || marker == kJpg) return refused("a JPEG of a coding process not decoded here");
      if (available < 6) break;
      const int components = segment[5];
      header.height = big_endian(segment + 1, 2);
      header.width = big_endian(segment + 3, 2);
      if (header.width == 0 || header.height == 0 || components == 0 || length != 8u + 3u * components)
        return refused("a JPEG whose frame header the decoder refuses");
      seen_frame = true;
    } else if (marker == kSos) {
      if (!seen_frame) return refused("a JPEG whose scan comes before its frame header");
      ++header.scans;
    } else if (!is_skipped_segment(marker)) {
      return refused("a JPEG with a marker the decoder refuses");
    }
    // A length below 2 skips nothing, as in the decoder.
    at += 2 + (length > 2 ? length - 2 : 0);
  }
  if (!seen_frame || header.scans == 0) return refused("a JPEG that ends before its first scan");
  return found(header);
}

// The PNG signature, then the IHDR chunk: length, type, width, height.
HeaderReading png_header(const unsigned char* data, size_t size) {
  if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return refused("a PNG without its header chunk");
  ImageHeader header;
  header.kind = ImageKind::kPng;
  header.width = big_endian(data + 16, 4);
  header.height = big_endian(data + 20, 4);
  return found(header);
}

// A BMP's file header, then its bitmap header: of 12 bytes (16-bit sides),
// or of 36 or more (32-bit sides, the height negative for rows from the top).
HeaderReading bmp_header(const unsigned char* data, size_t size) {
  if (size < 26) return refused("a BMP whose header ends early");
  const uint32_t header_size = little_endian(data + 14, 4);
  ImageHeader header;
  header.kind = ImageKind::kBmp;
  if (header_size == 12) {
    header.width = little_endian(data + 18, 2);
    header.height = little_endian(data + 20, 2);
  } else if (header_size >= 36 && header_size < 0x80000000u) {
    const auto width = static_cast<int32_t>(little_endian(data + 18, 4));
    const auto height = static_cast<int32_t>(little_endian(data + 22, 4));
    header.width = width;
    header.height = height < 0 ? -static_cast<int64_t>(height) : height;
    if (width <= 0 || height == 0) return refused("a BMP whose header the decoder refuses");
  } else {
    return refused("a BMP whose header the decoder refuses");
  }
  return found(header);
}

}  // namespace

HeaderReading read_image_header(const unsigned char* data, size_t size) {
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // In the decoder's order of trying them, each by its signature.
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') return bmp_header(data, size);
  if (size >= 3 && data[0] == 0xFF && data[1] == kSoi && data[2] == 0xFF) return jpeg_header(data, size);
  if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) return png_header(data, size);
  return refused("not a JPEG, PNG or BMP image");
}

void check_decoding_cost(const ImageHeader& header) {
  face_detector::check_image_size(header.width, header.height);
  if (header.scans > kMaxJpegScans)
    throw std::runtime_error("the image is a JPEG of " + std::to_string(header.scans) + " scans, more than the " +
                             std::to_string(kMaxJpegScans) + " that are decoded");
}

ImageHeader checked_image_header(const unsigned char* data, size_t size) {
  const HeaderReading reading = read_image_header(data, size);
  if (!reading.header) throw std::runtime_error("the image is " + reading.problem);
  check_decoding_cost(*reading.header);
  return *reading.header;
}

}  // namespace presence
