#pragma once

// The shapes of the short-range face model that the whole engine relies on:
// the reader accepts only a model with these, and the inference, pre- and
// post-processing size their buffers and loops by them.
namespace face_detector {

constexpr int kTensorSize = 128;    // input: kTensorSize x kTensorSize pixels
constexpr int kTensorChannels = 3;  // red, green, blue
constexpr int kAnchorCount = 896;   // one candidate per anchor
constexpr int kKeypointCount = 6;
constexpr int kValuesPerAnchor = 4 + 2 * kKeypointCount;  // box, then keypoints

}  // namespace face_detector
