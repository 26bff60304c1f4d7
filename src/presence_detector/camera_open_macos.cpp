// The camera on macOS: OpenCV's AVFoundation backend, named. (It has no
// read timeout to set: a camera that stops is seen through failed reads.)

#include "camera_open.h"

namespace presence {

std::unique_ptr<cv::VideoCapture> open_camera_with(int camera_index, const CaptureConstructor& construct) {
  // Named: left to choose, OpenCV reads an index of 100 or more as "backend × 100 + index",
  // and tries other backends first.
  return construct(camera_index, cv::CAP_AVFOUNDATION);
}

}  // namespace presence
