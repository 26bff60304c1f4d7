#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The video frames of an AVI file, found by walking its RIFF chunks: the
// first video stream's chunks in the movie list, in file order. Frames are
// read one at a time, as their bytes are needed.
struct AviFrames {
  enum class Codec { kMjpeg, kYuyv };
  Codec codec = Codec::kMjpeg;
  int64_t width = 0, height = 0;  // as the stream's format header says
  double fps = 0.0;               // as the stream header says; 0 when it does not
  struct Chunk {
    uint64_t offset;  // of the frame's bytes in the file
    uint32_t size;
  };
  std::vector<Chunk> chunks;
};

// The frames of an MJPG or YUY2 (YUYV) AVI; empty with `problem` set when
// the file is no such AVI or has no frame.
std::optional<AviFrames> read_avi_frames(const std::string& path, std::string& problem);

// The bytes of one frame of the open file (into `bytes`, reused); false when they cannot be read.
bool read_avi_chunk(std::FILE* file, const AviFrames::Chunk& chunk, std::vector<unsigned char>& bytes);

// Writes an AVI of one video stream whose frames are `frames`, as stored
// (JPEG bytes for kMjpeg, width × height × 2 bytes for kYuyv), with an index.
// False when the file cannot be written.
bool write_avi(const std::string& path, AviFrames::Codec codec, int width, int height, int fps,
               const std::vector<std::vector<unsigned char>>& frames);
// The same, each frame's bytes asked for as it is written (so that a long
// video is never held whole): `frame_bytes(i, bytes)` fills frame i, or fails.
bool write_avi(const std::string& path, AviFrames::Codec codec, int width, int height, int fps, size_t count,
               const std::function<bool(size_t, std::vector<unsigned char>&)>& frame_bytes);

// A BGR image as a camera's YUYV bytes: BT.601 limited range, the chroma of
// each pair of pixels averaged (what V4L2 cameras deliver, and what OpenCV's
// YUYV conversion takes back).
std::vector<unsigned char> bgr_to_yuyv(const unsigned char* bgr, int width, int height);

// The frames of an MJPG AVI decoded and stored again as YUY2: the same video
// as a camera that sends YUYV delivers it. False when either file fails.
bool write_yuyv_copy(const std::string& mjpeg_path, const std::string& yuyv_path);
