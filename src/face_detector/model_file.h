#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace face_detector {

// A model file larger than this is refused unread: the face model is 229 KB.
constexpr size_t kMaxModelFileBytes = 64u << 20;

// The bytes of the model file at `path`, opened without blocking and read
// only when it is a regular file of at most kMaxModelFileBytes. Throws
// ModelLoadError with the cause (the caller names the model).
std::vector<uint8_t> read_model_file(const std::string& path);

}  // namespace face_detector
