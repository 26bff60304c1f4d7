// Feeds arbitrary bytes to the face detector as its model file: creation must
// either succeed or throw face_detector::Error, never crash, hang or read out
// of bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "face_detector/face_detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes become a file, as the detector only takes a path.
  static const int fd = memfd_create("model.tflite", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  face_detector::FaceDetectorOptions options;
  options.base_options.model_asset_path = "/proc/self/fd/" + std::to_string(fd);
  try {
    auto detector = face_detector::FaceDetector::create_from_options(options);
  } catch (const face_detector::Error&) {
  }
  return 0;
}
