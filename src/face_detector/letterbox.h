#pragma once

#include <algorithm>

namespace face_detector {

// Where the image sits in the network's input: centred in a square of side
// max(width, height), which is then scaled onto the tensor. Pre-processing
// computes it once and returns it; post-processing undoes that same one.
struct Letterbox {
  // The square in image pixels; `left` or `top` is negative (possibly by half
  // a pixel) on the padded axis, 0 on the other.
  float left = 0.0f;
  float top = 0.0f;
  float side = 0.0f;
  // The padding as a fraction of the tensor, on each side of the short axis.
  float pad_x = 0.0f;
  float pad_y = 0.0f;
};

inline Letterbox letterbox_for(int width, int height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  Letterbox box;
  box.side = std::max(w, h);
  box.left = (w - box.side) / 2.0f;
  box.top = (h - box.side) / 2.0f;
  box.pad_x = (1.0f - w / box.side) / 2.0f;
  box.pad_y = (1.0f - h / box.side) / 2.0f;
  return box;
}

}  // namespace face_detector
