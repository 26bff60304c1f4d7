// The camera on macOS: OpenCV's AVFoundation backend, named. (It has no
// read timeout to set: a camera that stops is seen through failed reads.)

#include "presence/program.h"

namespace presence {

std::unique_ptr<cv::VideoCapture> open_camera(int camera_index) {
  // Named: left to choose, OpenCV reads an index of 100 or more as "backend × 100 + index",
  // and tries other backends first.
  return std::make_unique<cv::VideoCapture>(camera_index, cv::CAP_AVFOUNDATION);
}

}  // namespace presence
