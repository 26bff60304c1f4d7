#pragma once

#include <opencv2/core.hpp>

#include "letterbox.h"
#include "model_shape.h"

namespace face_detector {

// Resamples an 8-bit RGB image (rows may be padded) into the network's input
// in one pass: the letterboxed square mapped onto the tensor, bilinear with a
// black border, scaled to [-1, 1]. Returns the letterbox it used.
//
// The arithmetic is that of OpenCV 4.6's warpPerspective (INTER_LINEAR,
// BORDER_CONSTANT 0) followed by convertTo(2/255, -1) on x86-64: the same
// positions, integer weights and roundings, in portable code, so the same
// tensor, to the bit, on every processor.
Letterbox image_to_tensor(const cv::Mat& rgb, float* tensor);

}  // namespace face_detector
