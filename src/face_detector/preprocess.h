#pragma once

#include <opencv2/core.hpp>

#include "model_shape.h"

namespace face_detector {

// The image is letterboxed into a centred square of side max(width, height);
// these are the padding fractions of the tensor on each side.
struct Letterbox {
  float pad_x = 0.0f;
  float pad_y = 0.0f;
};

Letterbox letterbox_for(int width, int height);

// Resamples an 8-bit RGB image into the network's input: the letterboxed
// square mapped onto 128x128 by one perspective warp (bilinear, black border),
// then scaled to [-1, 1]. `scratch` keeps the 8-bit tensor between calls.
void image_to_tensor(const cv::Mat& rgb, float* tensor, cv::Mat& scratch);

}  // namespace face_detector
