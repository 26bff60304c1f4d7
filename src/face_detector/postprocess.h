#pragma once

#include <array>
#include <vector>

#include "face_detector/detection.h"
#include "letterbox.h"
#include "model_shape.h"

namespace face_detector {

struct Anchor {
  float x_center;
  float y_center;
};

// The 896 SSD anchors of the 128x128 short-range model: a 16x16 grid with 2
// anchors per cell, then an 8x8 grid with 6, ordered by row, column, anchor.
std::vector<Anchor> generate_anchors();

struct Point {
  float x;
  float y;
};

// A detection in the tensor's normalised space (or, after projection, the image's).
struct Candidate {
  float xmin, ymin, width, height;
  float score;
  std::array<Point, kKeypointCount> keypoints;
};

// Decodes the network's outputs against the anchors and keeps the candidates
// whose score reaches `min_score` and whose box has no negative or NaN size.
std::vector<Candidate> decode_candidates(const float* regressors, const float* classificators,
                                         const std::vector<Anchor>& anchors, float min_score);

float intersection_over_union(const Candidate& a, const Candidate& b);

// Weighted non-maximum suppression: each group of candidates that overlap the
// best remaining one by more than `threshold` becomes one detection, its box
// and keypoints the score-weighted mean of the group, its score the best one's.
std::vector<Candidate> weighted_non_max_suppression(std::vector<Candidate> candidates, float threshold);

// Undoes the letterbox: tensor space back to the image's normalised space.
// Throws ModelOverflowError when a coordinate is not finite: network outputs
// that are finite but huge overflow in the weighted merge or in the
// letterbox's scale (a 4096 x 1 image stretches y 4096 times), and no such
// value is a result; like a non-finite output, a fault of the model.
Candidate remove_letterbox(const Candidate& candidate, const Letterbox& box);

// The box of an image-space candidate in whole pixels of a width x height
// image: each field scaled, truncated toward zero, then clamped on its own
// (x and width to [0, width], y and height to [0, height]).
BoundingBox to_pixel_box(const Candidate& candidate, int width, int height);

}  // namespace face_detector
