#pragma once

#include <cstdint>
#include <cstdio>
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
