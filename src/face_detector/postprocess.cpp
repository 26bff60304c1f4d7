/*
 * Turns the network's raw outputs into face boxes in image pixels. Anchors are generated in the
 * order of the network's outputs, decode_candidates pairs the two by index, and
 * weighted_non_max_suppression merges overlapping candidates. remove_letterbox then maps tensor
 * space to the image's normalised space, which to_pixel_box expects, so these two must run in that
 * order. The functions share no state, and coordinates stay normalised floats until the last step.
 */
#include "postprocess.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "exp_float.h"
#include "face_detector/detector_error.h"

namespace face_detector {

std::vector<Anchor> generate_anchors() {
  struct Grid {
    int size;
    int anchors_per_cell;
  };
  // Strides 8, 16, 16, 16 on a 128 input; the three stride-16 layers share one
  // grid, and every layer has two anchors per cell (aspect 1 plus the
  // interpolated scale). With fixed anchor size only the centres matter.
  const Grid grids[] = {{16, 2}, {8, 6}};
  std::vector<Anchor> anchors;
  anchors.reserve(kAnchorCount);
  // The nesting order is a contract: decode_candidates matches anchor i with output i. The grids
  // give 16 * 16 * 2 + 8 * 8 * 6 = 896 anchors, and those of one cell are identical, the first at
  // 0.5 / 16 = 0.03125 on both axes.
  for (const Grid& grid : grids)
    for (int y = 0; y < grid.size; ++y)
      for (int x = 0; x < grid.size; ++x)
        for (int a = 0; a < grid.anchors_per_cell; ++a)
          anchors.push_back({(static_cast<float>(x) + 0.5f) / static_cast<float>(grid.size),
                             (static_cast<float>(y) + 0.5f) / static_cast<float>(grid.size)});
  return anchors;
}

std::vector<Candidate> decode_candidates(const float* regressors, const float* classificators,
                                         const std::vector<Anchor>& anchors, float min_score) {
  // Offsets are in input pixels.
  constexpr float kScale = static_cast<float>(kTensorSize);
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < anchors.size(); ++i) {
    // Bounds the argument of exp_float to [-100, 100]. A NaN passes through both comparisons
    // unchanged.
    const float raw = std::min(std::max(classificators[i], -100.0f), 100.0f);
    // The sigmoid through the engine's own exp: the same score on every platform.
    const float score = 1.0f / (1.0f + exp_float(-raw));
    // Written as a negated test so that a NaN score is dropped as well.
    if (!(score >= min_score)) continue;
    // One anchor's values: box centre offset, width and height, then an x, y pair for each
    // keypoint from index 4. Centres and keypoints are relative to the anchor; the size is not.
    const float* r = regressors + i * kValuesPerAnchor;
    const Anchor& anchor = anchors[i];
    const float x_center = r[0] / kScale + anchor.x_center;
    const float y_center = r[1] / kScale + anchor.y_center;
    const float width = r[2] / kScale;
    const float height = r[3] / kScale;
    // Negated test so that NaN is dropped too.
    if (!(width >= 0.0f) || !(height >= 0.0f)) continue;
    Candidate c;
    // The network gives the centre, while a Candidate stores the top-left corner.
    c.xmin = x_center - width / 2.0f;
    c.ymin = y_center - height / 2.0f;
    c.width = width;
    c.height = height;
    c.score = score;
    for (int k = 0; k < kKeypointCount; ++k)
      c.keypoints[k] = {r[4 + 2 * k] / kScale + anchor.x_center, r[5 + 2 * k] / kScale + anchor.y_center};
    candidates.push_back(c);
  }
  return candidates;
}

float intersection_over_union(const Candidate& a, const Candidate& b) {
  const float left = std::max(a.xmin, b.xmin);
  const float top = std::max(a.ymin, b.ymin);
  const float right = std::min(a.xmin + a.width, b.xmin + b.width);
  const float bottom = std::min(a.ymin + a.height, b.ymin + b.height);
  // Boxes that are apart or merely touch have no overlap. Without this test, two negative extents
  // would multiply into a positive area.
  if (!(left < right) || !(top < bottom)) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float union_area = a.width * a.height + b.width * b.height - intersection;
  return union_area > 0.0f ? intersection / union_area : 0.0f;
}

std::vector<Candidate> weighted_non_max_suppression(std::vector<Candidate> candidates, float threshold) {
  // Indices are sorted and passed between rounds while the candidates stay in place, which keeps
  // the reference `top` valid.
  std::vector<size_t> remaining(candidates.size());
  std::iota(remaining.begin(), remaining.end(), 0);
  // Stable, so equal scores keep the anchor order and the result is repeatable.
  std::stable_sort(remaining.begin(), remaining.end(),
                   [&](size_t a, size_t b) { return candidates[a].score > candidates[b].score; });
  std::vector<Candidate> detections;
  std::vector<size_t> rest;
  while (!remaining.empty()) {
    const Candidate& top = candidates[remaining.front()];
    rest.clear();
    float total = 0.0f, xmin = 0.0f, ymin = 0.0f, xmax = 0.0f, ymax = 0.0f;
    std::array<Point, kKeypointCount> keypoints{};
    for (size_t index : remaining) {
      const Candidate& c = candidates[index];
      // Overlap is measured against the best candidate alone, so a box that overlaps just another
      // group member is left for a later round. `top` is in the list too and joins its own group
      // if it has an area.
      if (intersection_over_union(top, c) > threshold) {
        total += c.score;
        xmin += c.xmin * c.score;
        ymin += c.ymin * c.score;
        // The right and bottom edges are averaged, not the sizes; width and height are derived
        // from the merged edges afterwards.
        xmax += (c.xmin + c.width) * c.score;
        ymax += (c.ymin + c.height) * c.score;
        for (int k = 0; k < kKeypointCount; ++k) {
          keypoints[k].x += c.keypoints[k].x * c.score;
          keypoints[k].y += c.keypoints[k].y * c.score;
        }
      } else {
        // Appending in scan order keeps `rest` sorted by score, so its front is the best candidate
        // of the next round.
        rest.push_back(index);
      }
    }
    // Starting from a copy keeps the best score, and also its box when nothing was grouped or the
    // weights sum to 0. Otherwise scores 0.9 and 0.6 with xmin 0.10 and 0.20 merge to (0.09 +
    // 0.12) / 1.5 = 0.14.
    Candidate merged = top;
    if (rest.size() < remaining.size() && total > 0.0f) {
      merged.xmin = xmin / total;
      merged.ymin = ymin / total;
      merged.width = xmax / total - merged.xmin;
      merged.height = ymax / total - merged.ymin;
      for (int k = 0; k < kKeypointCount; ++k) merged.keypoints[k] = {keypoints[k].x / total, keypoints[k].y / total};
    }
    detections.push_back(merged);
    // A pass that groups nothing (a box with no area) would never end otherwise.
    if (rest.size() == remaining.size()) break;
    remaining.swap(rest);
  }
  return detections;
}

namespace {

// Converting a NaN or an out-of-range float to int is undefined, so those cases are settled before
// the cast: NaN and negative infinity give 0, positive infinity gives `limit`.
int clamp_pixels(float value, int limit) {
  if (!std::isfinite(value)) return value > 0.0f ? limit : 0;
  const float truncated = std::trunc(value);
  if (truncated <= 0.0f) return 0;
  if (truncated >= static_cast<float>(limit)) return limit;
  return static_cast<int>(truncated);
}

bool is_finite(const Candidate& c) {
  bool finite = std::isfinite(c.xmin) && std::isfinite(c.ymin) && std::isfinite(c.width) && std::isfinite(c.height);
  for (const Point& k : c.keypoints) finite = finite && std::isfinite(k.x) && std::isfinite(k.y);
  return finite;
}

}  // namespace

// Because the fields are clamped separately, a box can extend past the image: xmin 0.75 and width
// 0.5 on a 200 pixel wide image give origin 150 and width 100.
BoundingBox to_pixel_box(const Candidate& c, int width, int height) {
  BoundingBox box;
  box.origin_x = clamp_pixels(c.xmin * static_cast<float>(width), width);
  box.origin_y = clamp_pixels(c.ymin * static_cast<float>(height), height);
  box.width = clamp_pixels(c.width * static_cast<float>(width), width);
  box.height = clamp_pixels(c.height * static_cast<float>(height), height);
  return box;
}

Candidate remove_letterbox(const Candidate& c, const Letterbox& box) {
  const float pad_x = box.pad_x, pad_y = box.pad_y;
  // The padding lies on both sides, so the image fills 1 - 2 * pad of the tensor. With pad_y =
  // 0.25 the scale is 0.5, and y = 0.25 maps to 0 and y = 0.75 to 1.
  const float scale_x = 1.0f - 2.0f * pad_x;
  const float scale_y = 1.0f - 2.0f * pad_y;
  auto map_x = [&](float x) { return (x - pad_x) / scale_x; };
  auto map_y = [&](float y) { return (y - pad_y) / scale_y; };
  Candidate out = c;
  const float x0 = map_x(c.xmin), x1 = map_x(c.xmin + c.width);
  const float y0 = map_y(c.ymin), y1 = map_y(c.ymin + c.height);
  // Taking the smaller and larger of the mapped edges keeps the size non-negative in whichever
  // order they come out.
  out.xmin = std::min(x0, x1);
  out.ymin = std::min(y0, y1);
  out.width = std::max(x0, x1) - out.xmin;
  out.height = std::max(y0, y1) - out.ymin;
  for (int k = 0; k < kKeypointCount; ++k) out.keypoints[k] = {map_x(c.keypoints[k].x), map_y(c.keypoints[k].y)};
  // Checked after the mapping, so an overflow from the merge or from the division here is caught
  // before to_pixel_box could clamp it into a plausible box.
  if (!is_finite(out))
    throw ModelOverflowError(
        "face detection: a detection's coordinates overflow; the network's outputs are out of range");
  return out;
}

}  // namespace face_detector
