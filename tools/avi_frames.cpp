#include "avi_frames.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

uint32_t little_endian(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool is(const unsigned char* bytes, const char* fourcc) { return std::memcmp(bytes, fourcc, 4) == 0; }

// A frame larger than this is no frame this replay plays (a 4096 x 4096 YUYV frame is 32 MiB).
constexpr uint32_t kLargestChunk = 64u << 20;

struct Walk {
  std::FILE* file;
  uint64_t file_size;
  AviFrames frames;
  int video_stream = -1;  // the first video stream's number
  int streams = 0;
  bool codec_known = false;
};

bool read_at(std::FILE* file, uint64_t offset, unsigned char* into, size_t count) {
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(into, 1, count, file) == count;
}

// A stream's header (strh) and format (strf), inside its strl list.
void read_stream_list(Walk& walk, uint64_t at, uint64_t end) {
  const int stream = walk.streams++;
  bool video = false;
  while (at + 8 <= end) {
    unsigned char head[8];
    if (!read_at(walk.file, at, head, 8)) return;
    const uint32_t size = little_endian(head + 4);
    unsigned char body[40] = {};
    const size_t wanted = size < sizeof body ? size : sizeof body;
    if (!read_at(walk.file, at + 8, body, wanted)) return;
    if (is(head, "strh") && wanted >= 28 && is(body, "vids") && walk.video_stream < 0) {
      video = true;
      walk.video_stream = stream;
      const uint32_t scale = little_endian(body + 20), rate = little_endian(body + 24);
      if (scale != 0) walk.frames.fps = static_cast<double>(rate) / scale;
      if (is(body + 4, "MJPG") || is(body + 4, "mjpg")) walk.codec_known = true;
      if (is(body + 4, "YUY2") || is(body + 4, "YUYV")) {
        walk.frames.codec = AviFrames::Codec::kYuyv;
        walk.codec_known = true;
      }
    } else if (is(head, "strf") && video && wanted >= 20) {
      walk.frames.width = static_cast<int32_t>(little_endian(body + 4));
      const auto height = static_cast<int32_t>(little_endian(body + 8));
      walk.frames.height = height < 0 ? -static_cast<int64_t>(height) : height;
      if (is(body + 16, "MJPG")) walk.codec_known = true;
      if (is(body + 16, "YUY2") || is(body + 16, "YUYV")) {
        walk.frames.codec = AviFrames::Codec::kYuyv;
        walk.codec_known = true;
      }
    }
    at += 8 + static_cast<uint64_t>(size) + (size & 1);
  }
}

// The chunks of a list from `at` to `end`: lists are entered, the video
// stream's frames (##dc, ##db) recorded.
void walk_list(Walk& walk, uint64_t at, uint64_t end, int depth) {
  if (depth > 8) return;
  while (at + 8 <= end && at + 8 <= walk.file_size) {
    unsigned char head[12];
    if (!read_at(walk.file, at, head, 8)) return;
    const uint32_t size = little_endian(head + 4);
    const uint64_t body = at + 8, next = body + size + (size & 1);
    if ((is(head, "LIST") || is(head, "RIFF")) && size >= 4 && read_at(walk.file, body, head + 8, 4)) {
      if (is(head + 8, "strl"))
        read_stream_list(walk, body + 4, body + size);
      else
        walk_list(walk, body + 4, body + size, depth + 1);
    } else if (walk.video_stream >= 0 && head[0] == '0' + walk.video_stream / 10 &&
               head[1] == '0' + walk.video_stream % 10 && head[2] == 'd' && (head[3] == 'c' || head[3] == 'b')) {
      if (size > 0 && body + size <= walk.file_size) walk.frames.chunks.push_back({body, size});
    }
    at = next;
  }
}

}  // namespace

std::optional<AviFrames> read_avi_frames(const std::string& path, std::string& problem) {
  const File file(std::fopen(path.c_str(), "rb"));
  unsigned char head[12];
  if (!file || std::fread(head, 1, 12, file.get()) != 12 || !is(head, "RIFF") || !is(head + 8, "AVI ")) {
    problem = "not an AVI file";
    return std::nullopt;
  }
  Walk walk{file.get(), 0, {}, -1, 0, false};
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  walk.file_size = static_cast<uint64_t>(std::ftell(file.get()));
  walk_list(walk, 0, walk.file_size, 0);
  if (walk.video_stream < 0 || !walk.codec_known) {
    problem = "an AVI file without an MJPG or YUY2 video stream";
    return std::nullopt;
  }
  if (walk.frames.chunks.empty()) {
    problem = "an AVI file without frames";
    return std::nullopt;
  }
  for (const AviFrames::Chunk& chunk : walk.frames.chunks)
    if (chunk.size > kLargestChunk) {
      problem = "an AVI file with a frame of more than 64 MiB";
      return std::nullopt;
    }
  return walk.frames;
}

bool read_avi_chunk(std::FILE* file, const AviFrames::Chunk& chunk, std::vector<unsigned char>& bytes) {
  bytes.resize(chunk.size);
  return read_at(file, chunk.offset, bytes.data(), chunk.size);
}
