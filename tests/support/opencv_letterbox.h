#pragma once

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// The detector's pre-processing done with OpenCV, as the reference detector
// does it: the letterboxed square warped onto 128 x 128 (bilinear, black
// border), then scaled to [-1, 1]. The engine's own resampler must give these
// bits; the tests compare against it and the benchmarks time it beside it.
inline void opencv_letterbox_tensor(const cv::Mat& rgb, float* tensor, cv::Mat& scratch) {
  const float width = static_cast<float>(rgb.cols);
  const float height = static_cast<float>(rgb.rows);
  const float side = std::max(width, height);
  const float left = (width - side) / 2.0f;
  const float top = (height - side) / 2.0f;
  const cv::Point2f source[4] = {{left, top}, {left + side, top}, {left + side, top + side}, {left, top + side}};
  const cv::Point2f target[4] = {{0.0f, 0.0f}, {128.0f, 0.0f}, {128.0f, 128.0f}, {0.0f, 128.0f}};
  const cv::Mat transform = cv::getPerspectiveTransform(source, target);
  cv::warpPerspective(rgb, scratch, transform, cv::Size(128, 128), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  cv::Mat out(128, 128, CV_32FC3, tensor);
  scratch.convertTo(out, CV_32F, 2.0 / 255.0, -1.0);
}
