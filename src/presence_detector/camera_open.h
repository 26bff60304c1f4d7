#pragma once

#include <functional>
#include <memory>

#include <opencv2/videoio.hpp>

namespace presence {

// What makes the capture once the system's settings for it are in place:
// OpenCV's, or a test's stand-in.
using CaptureConstructor = std::function<std::unique_ptr<cv::VideoCapture>(int camera_index, int api)>;

// open_camera with the capture made by `construct` (camera_open_linux.cpp, camera_open_macos.cpp).
std::unique_ptr<cv::VideoCapture> open_camera_with(int camera_index, const CaptureConstructor& construct);

}  // namespace presence
