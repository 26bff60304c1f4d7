// The camera on Linux: OpenCV's V4L2 backend, named.

#include <stdlib.h>

#include <string>

#include "camera_open.h"

namespace presence {

// A camera that stays connected but sends nothing holds each read in select() for this many
// seconds (OpenCV's default: 10). At 1, the loop still sees a stop file within about a second;
// a whole second is the shortest wait OpenCV's setting allows.
constexpr int kLongestReadSeconds = 1;

std::unique_ptr<cv::VideoCapture> open_camera_with(int camera_index, const CaptureConstructor& construct) {
  // Named: left to choose, OpenCV reads an index of 100 or more as "backend × 100 + index"
  // (205 would open /dev/video5), and tries other backends first.
  ::setenv("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", std::to_string(kLongestReadSeconds).c_str(), 1);
  return construct(camera_index, cv::CAP_V4L2);
}

}  // namespace presence
