#include "preprocess.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace face_detector {

Letterbox letterbox_for(int width, int height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float longer = std::max(w, h);
  Letterbox box;
  box.pad_x = (1.0f - w / longer) / 2.0f;
  box.pad_y = (1.0f - h / longer) / 2.0f;
  return box;
}

void image_to_tensor(const cv::Mat& rgb, float* tensor, cv::Mat& scratch) {
  const float width = static_cast<float>(rgb.cols);
  const float height = static_cast<float>(rgb.rows);
  const float side = std::max(width, height);
  const float left = (width - side) / 2.0f;
  const float top = (height - side) / 2.0f;
  const cv::Point2f source[4] = {
      {left, top}, {left + side, top}, {left + side, top + side}, {left, top + side}};
  const float size = static_cast<float>(kTensorSize);
  const cv::Point2f target[4] = {{0.0f, 0.0f}, {size, 0.0f}, {size, size}, {0.0f, size}};
  const cv::Mat transform = cv::getPerspectiveTransform(source, target);
  cv::warpPerspective(rgb, scratch, transform, cv::Size(kTensorSize, kTensorSize), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::Mat out(kTensorSize, kTensorSize, CV_32FC3, tensor);
  scratch.convertTo(out, CV_32F, 2.0 / 255.0, -1.0);
}

}  // namespace face_detector
