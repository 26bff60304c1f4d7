/*
 * Reads the frame positions out of AVI files and writes such files anew. For reading, walk_list
 * descends through the nested lists and hands each stream list to read_stream_list; both fill one
 * shared Walk. Frames are recorded only once the video stream's number is known, so the stream
 * headers must come before the movie list. For writing, the headers are built in memory with the
 * outer sizes left at zero, the frames and index are streamed after them, and the sizes are
 * patched last. write_yuyv_copy joins the two halves, decoding and converting one frame at a time.
 */
#include "avi_frames.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <opencv2/imgcodecs.hpp>

namespace {

// The result of fclose is dropped here, so a writer that must know its data went out has to flush
// before the handle goes.
struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 10
// 01 00 00 (hex) gives 0x110, or 272.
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
  // Counts the stream lists of every kind met so far, because chunk names number the streams that
  // way.
  int streams = 0;
  bool codec_known = false;
};

// Seeks from the start of the file each time, so no caller depends on where the last read ended. A
// short read counts as failure.
bool read_at(std::FILE* file, uint64_t offset, unsigned char* into, size_t count) {
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(into, 1, count, file) == count;
}

// A stream's header (strh) and format (strf), inside its strl list.
void read_stream_list(Walk& walk, uint64_t at, uint64_t end) {
  // The number is taken before the kind is known: with sound first and video second, the video
  // stream is 1 and its frames are named "01dc".
  const int stream = walk.streams++;
  bool video = false;
  while (at + 8 <= end) {
    unsigned char head[8];
    if (!read_at(walk.file, at, head, 8)) return;
    const uint32_t size = little_endian(head + 4);
    // Every field used lies in the first 40 bytes; a longer chunk is read only that far, and `at`
    // still skips the whole of it.
    unsigned char body[40] = {};
    const size_t wanted = size < sizeof body ? size : sizeof body;
    if (!read_at(walk.file, at + 8, body, wanted)) return;
    // 28 bytes reach to the end of the rate field at 24. A later video stream is passed over, so
    // its headers cannot replace the first one's.
    if (is(head, "strh") && wanted >= 28 && is(body, "vids") && walk.video_stream < 0) {
      video = true;
      walk.video_stream = stream;
      const uint32_t scale = little_endian(body + 20), rate = little_endian(body + 24);
      // A rate of 30000 over a scale of 1001 gives 29.97; with a zero scale fps stays 0, meaning
      // unknown.
      if (scale != 0) walk.frames.fps = static_cast<double>(rate) / scale;
      if (is(body + 4, "MJPG") || is(body + 4, "mjpg")) walk.codec_known = true;
      if (is(body + 4, "YUY2") || is(body + 4, "YUYV")) {
        walk.frames.codec = AviFrames::Codec::kYuyv;
        walk.codec_known = true;
      }
    } else if (is(head, "strf") && video && wanted >= 20) {
      walk.frames.width = static_cast<int32_t>(little_endian(body + 4));
      const auto height = static_cast<int32_t>(little_endian(body + 8));
      // A negative height marks rows stored top down, so -240 becomes 240. Widening before the
      // negation keeps the lowest 32-bit value from overflowing.
      walk.frames.height = height < 0 ? -static_cast<int64_t>(height) : height;
      if (is(body + 16, "MJPG")) walk.codec_known = true;
      if (is(body + 16, "YUY2") || is(body + 16, "YUYV")) {
        walk.frames.codec = AviFrames::Codec::kYuyv;
        walk.codec_known = true;
      }
    }
    // Chunks are padded to even lengths: a size of 5 advances 8 + 5 + 1 = 14 bytes. The 64-bit sum
    // keeps a huge size from wrapping back to an earlier offset.
    at += 8 + static_cast<uint64_t>(size) + (size & 1);
  }
}

// The chunks of a list from `at` to `end`: lists are entered, the video
// stream's frames (##dc, ##db) recorded.
void walk_list(Walk& walk, uint64_t at, uint64_t end, int depth) {
  // Bounds the recursion, whatever nesting the file declares.
  if (depth > 8) return;
  while (at + 8 <= end && at + 8 <= walk.file_size) {
    unsigned char head[12];
    if (!read_at(walk.file, at, head, 8)) return;
    const uint32_t size = little_endian(head + 4);
    const uint64_t body = at + 8, next = body + size + (size & 1);
    // A list's size includes its four-byte type, which lands in the last third of `head`; its
    // chunks therefore start at body + 4.
    if ((is(head, "LIST") || is(head, "RIFF")) && size >= 4 && read_at(walk.file, body, head + 8, 4)) {
      if (is(head + 8, "strl"))
        read_stream_list(walk, body + 4, body + size);
      else
        walk_list(walk, body + 4, body + size, depth + 1);
    } else if (walk.video_stream >= 0 && head[0] == '0' + walk.video_stream / 10 &&
               head[1] == '0' + walk.video_stream % 10 && head[2] == 'd' && (head[3] == 'c' || head[3] == 'b')) {
      // An empty chunk holds no picture, and one that runs past the end of the file, as in a
      // recording cut short, is not whole; neither is recorded.
      if (size > 0 && body + size <= walk.file_size) walk.frames.chunks.push_back({body, size});
    }
    at = next;
  }
}

}  // namespace

// Checks the signature, walks the whole file and then judges what the walk found. Only a result
// with at least one chunk is returned, so callers may use chunks.front().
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
  // The walk starts at offset 0, so the outer RIFF is entered like any other list, and so is a
  // further RIFF that follows it.
  walk_list(walk, 0, walk.file_size, 0);
  if (walk.video_stream < 0 || !walk.codec_known) {
    problem = "an AVI file without an MJPG or YUY2 video stream";
    return std::nullopt;
  }
  if (walk.frames.chunks.empty()) {
    problem = "an AVI file without frames";
    return std::nullopt;
  }
  // Sizes are checked here because read_avi_chunk allocates whatever a chunk declares.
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

namespace {

// Low byte first, the counterpart of little_endian: 40 becomes 28 00 00 00 (hex).
void put32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
void put16(std::vector<unsigned char>& out, uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}
void put_fourcc(std::vector<unsigned char>& out, const char* fourcc) { out.insert(out.end(), fourcc, fourcc + 4); }
// Starts a chunk or list; returns where its size goes.
size_t open_chunk(std::vector<unsigned char>& out, const char* fourcc, const char* list_type = nullptr) {
  put_fourcc(out, fourcc);
  const size_t at = out.size();
  put32(out, 0);
  if (list_type) put_fourcc(out, list_type);
  return at;
}
// Takes the position open_chunk returned for the same, uncleared buffer; inner chunks must be
// closed before the ones around them. The size leaves out the name and the size field, and also
// the padding byte: with `at` 4 and 17 bytes in the buffer it is 9, and one zero is then added.
void close_chunk(std::vector<unsigned char>& out, size_t at) {
  const auto size = static_cast<uint32_t>(out.size() - at - 4);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(size >> (8 * i));
  if (size & 1) out.push_back(0);
}

}  // namespace

// Returns false at the first failed write or frame, leaving a partial file behind. `count` goes
// into the headers before any frame is asked for, so it must be right from the start.
bool write_avi(const std::string& path, AviFrames::Codec codec, int width, int height, int fps, size_t count,
               const std::function<bool(size_t, std::vector<unsigned char>&)>& frame_bytes) {
  const bool yuyv = codec == AviFrames::Codec::kYuyv;
  const char* handler = yuyv ? "YUY2" : "MJPG";
  std::vector<unsigned char> out;
  const size_t riff = open_chunk(out, "RIFF", "AVI ");
  const size_t hdrl = open_chunk(out, "LIST", "hdrl");
  const size_t avih = open_chunk(out, "avih");
  // Microseconds per frame, 66666 at 15 fps; fps must not be 0.
  put32(out, static_cast<uint32_t>(1000000 / fps));
  put32(out, 0);
  put32(out, 0);
  put32(out, 0x10);  // has an index
  put32(out, static_cast<uint32_t>(count));
  put32(out, 0);
  put32(out, 1);  // streams
  put32(out, 0);
  put32(out, static_cast<uint32_t>(width));
  put32(out, static_cast<uint32_t>(height));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  close_chunk(out, avih);
  const size_t strl = open_chunk(out, "LIST", "strl");
  const size_t strh = open_chunk(out, "strh");
  put_fourcc(out, "vids");
  put_fourcc(out, handler);
  put32(out, 0);  // flags
  put32(out, 0);  // priority, language
  put32(out, 0);  // initial frames
  // With a scale of 1 the rate is the frame rate itself, which read_stream_list gets back by
  // dividing.
  put32(out, 1);  // scale
  put32(out, static_cast<uint32_t>(fps));
  put32(out, 0);  // start
  put32(out, static_cast<uint32_t>(count));
  put32(out, 0);
  put32(out, 0xFFFFFFFFu);  // quality
  put32(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(width));
  put16(out, static_cast<uint32_t>(height));
  close_chunk(out, strh);
  const size_t strf = open_chunk(out, "strf");
  // The format header's own length, the 40 bytes from this field to the last of the zeros below.
  put32(out, 40);
  put32(out, static_cast<uint32_t>(width));
  put32(out, static_cast<uint32_t>(height));
  put16(out, 1);
  put16(out, yuyv ? 16 : 24);
  put_fourcc(out, handler);
  put32(out, static_cast<uint32_t>(width * height * (yuyv ? 2 : 3)));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  close_chunk(out, strf);
  close_chunk(out, strl);
  close_chunk(out, hdrl);
  // The frames go to the file one by one; the sizes of the lists around them are written at the end.
  const size_t movi = open_chunk(out, "LIST", "movi");
  const File file(std::fopen(path.c_str(), "wb"));
  if (!file || std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) return false;
  // `out` began at file offset 0, so `riff` and `movi` stay valid as file positions after the
  // buffer is cleared and reused.
  uint64_t written = out.size();
  std::vector<std::pair<uint32_t, uint32_t>> index;
  std::vector<unsigned char> frame;
  for (size_t i = 0; i < count; ++i) {
    if (!frame_bytes(i, frame)) return false;
    out.clear();
    // Index offsets count from the list's "movi" word, at movi + 4, so the first frame's entry is
    // 4.
    index.emplace_back(static_cast<uint32_t>(written - (movi + 4)), static_cast<uint32_t>(frame.size()));
    put_fourcc(out, "00dc");
    put32(out, static_cast<uint32_t>(frame.size()));
    if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size() ||
        std::fwrite(frame.data(), 1, frame.size(), file.get()) != frame.size() ||
        ((frame.size() & 1) && std::fputc(0, file.get()) == EOF))
      return false;
    written += out.size() + frame.size() + (frame.size() & 1);
  }
  // Taken before the index is written, because idx1 follows the movie list and is not part of it.
  const uint64_t movi_size = written - (movi + 4);
  out.clear();
  const size_t idx1 = open_chunk(out, "idx1");
  for (const auto& [offset, size] : index) {
    put_fourcc(out, "00dc");
    put32(out, 0x10);  // a key frame
    put32(out, offset);
    put32(out, size);
  }
  close_chunk(out, idx1);
  if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) return false;
  written += out.size();
  const auto patch = [&file](uint64_t at, uint64_t value) {
    std::vector<unsigned char> bytes;
    put32(bytes, static_cast<uint32_t>(value));
    return std::fseek(file.get(), static_cast<long>(at), SEEK_SET) == 0 &&
           std::fwrite(bytes.data(), 1, 4, file.get()) == 4;
  };
  // The RIFF size leaves out its own name and size field, 8 bytes. The flush brings out a failure
  // of writes still buffered, which closing would hide.
  return patch(movi, movi_size) && patch(riff, written - 8) && std::fflush(file.get()) == 0;
}

bool write_avi(const std::string& path, AviFrames::Codec codec, int width, int height, int fps,
               const std::vector<std::vector<unsigned char>>& frames) {
  return write_avi(path, codec, width, height, fps, frames.size(),
                   [&frames](size_t i, std::vector<unsigned char>& bytes) {
                     bytes = frames[i];
                     return true;
                   });
}

std::vector<unsigned char> bgr_to_yuyv(const unsigned char* bgr, int width, int height) {
  std::vector<unsigned char> yuyv(static_cast<size_t>(width) * height * 2);
  const auto clamp = [](int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int y = 0; y < height; ++y) {
    // Two pixels share one U and one V, stored as Y0 U Y1 V. With an odd width the last column has
    // no partner and keeps its zero bytes.
    for (int x = 0; x + 1 < width; x += 2) {
      const unsigned char* p = bgr + (static_cast<size_t>(y) * width + x) * 3;
      unsigned char* q = yuyv.data() + (static_cast<size_t>(y) * width + x) * 2;
      int u = 0, v = 0;
      for (size_t i = 0; i < 2; ++i) {
        const int b = p[3 * i], g = p[3 * i + 1], r = p[3 * i + 2];
        // The weights are in 256ths, and 128 rounds. White gives (220 * 255 + 128) >> 8 = 219,
        // plus 16 is 235; black gives 16.
        q[2 * i] = clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        // The chroma weights sum to zero, so any grey gives 128, the neutral value.
        u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
        v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      }
      // u holds the sum for both pixels, and the 1 rounds halves up: 128 and 129 give 129.
      q[1] = clamp((u + 1) / 2);
      q[3] = clamp((v + 1) / 2);
    }
  }
  return yuyv;
}

// The paths must name different files, since the source is still being read while the copy is
// written.
bool write_yuyv_copy(const std::string& mjpeg_path, const std::string& yuyv_path) {
  std::string problem;
  const std::optional<AviFrames> video = read_avi_frames(mjpeg_path, problem);
  // Opened again because read_avi_frames closes its own handle and returns only offsets and sizes.
  const File file(std::fopen(mjpeg_path.c_str(), "rb"));
  if (!video || !file || video->codec != AviFrames::Codec::kMjpeg) return false;
  // The size of the first frame; every frame must have it.
  std::vector<unsigned char> bytes;
  if (!read_avi_chunk(file.get(), video->chunks.front(), bytes)) return false;
  const cv::Mat first = cv::imdecode(bytes, cv::IMREAD_COLOR);
  if (first.empty()) return false;
  const int width = first.cols, height = first.rows;
  const auto yuyv_frame = [&](size_t i, std::vector<unsigned char>& out) {
    if (!read_avi_chunk(file.get(), video->chunks[i], bytes)) return false;
    const cv::Mat bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // A frame that does not decode comes back with no columns, so this test stops the copy for it
    // too.
    if (bgr.cols != width || bgr.rows != height) return false;
    out = bgr_to_yuyv(bgr.ptr(), width, height);
    return true;
  };
  // A missing rate or one below 1 becomes 15, which also keeps write_avi from dividing by zero;
  // 29.97 becomes 30.
  const int fps = video->fps >= 1.0 ? static_cast<int>(std::lround(video->fps)) : 15;
  return write_avi(yuyv_path, AviFrames::Codec::kYuyv, width, height, fps, video->chunks.size(), yuyv_frame);
}
