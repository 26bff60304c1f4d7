// Feeds arbitrary bytes to the face detector as its model file: creation must
// either succeed or throw face_detector::Error, never crash, hang or read out
// of bounds. A model that loads also runs on two small images, so that the
// inference and the post-processing see what such a model computes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "face_detector/face_detector.h"

namespace {

// A gradient, so that no layer sees only one value.
cv::Mat gradient(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height), 128);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // no model at all: refused before anything is read
  face_detector::FaceDetectorOptions options;
  options.base_options.model_asset_buffer.assign(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<face_detector::FaceDetector> detector;
  try {
    detector = face_detector::FaceDetector::create_from_options(options);
  } catch (const face_detector::Error&) {
    return 0;
  }
  // A tiny square and a camera-sized frame.
  static const cv::Mat images[] = {gradient(16, 16), gradient(320, 240)};
  for (const cv::Mat& image : images) {
    try {
      detector->detect(face_detector::Image(face_detector::ImageFormat::SRGB, image));
    } catch (const face_detector::Error&) {
    }
  }
  return 0;
}
