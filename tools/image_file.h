#pragma once

#include <string>
#include <vector>

// The whole of an image file, so that the bytes whose header is checked are
// the bytes decoded. Only a regular file is read (opening a FIFO would wait
// for a writer), and none larger than kMaxImageFileBytes: the largest image
// the detector takes is 48 MiB as 8-bit pixels, and no format it decodes
// needs five times that. Throws std::runtime_error with the reason.
constexpr size_t kMaxImageFileBytes = size_t{256} << 20;
std::vector<unsigned char> read_image_file(const std::string& path);
