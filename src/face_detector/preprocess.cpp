#include "preprocess.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "face_detector/detector_error.h"

namespace face_detector {
namespace {

using Matrix3 = std::array<double, 9>;  // row-major

// Source positions are fixed-point with 5 fractional bits; the four bilinear
// weights of a position are integers that sum to 1 << 15.
constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;
constexpr int kWeightBits = 15;

// The resampler maps destination pixels in blocks of this many columns, each
// stepped from its first column, so the block start takes part in the rounding
// of every position (OpenCV's block for a 128 x 128 output is 64 x 16).
constexpr int kBlockWidth = 64;
static_assert(kTensorSize % kBlockWidth == 0, "the tensor's rows split into whole blocks");

// Solves a x = b in place (x in b) by Gaussian elimination with partial
// pivoting, each row operation and the back substitution in the order of
// OpenCV's small-matrix LU, so that each coefficient is rounded as there.
// False when a pivot is too small: the system is singular.
template <int N>
bool solve_in_place(double (&a)[N][N], double (&b)[N]) {
  constexpr double kSmallestPivot = DBL_EPSILON * 100;
  for (int i = 0; i < N; ++i) {
    int pivot = i;
    for (int j = i + 1; j < N; ++j)
      if (std::abs(a[j][i]) > std::abs(a[pivot][i])) pivot = j;
    if (std::abs(a[pivot][i]) < kSmallestPivot) return false;
    if (pivot != i) {
      for (int j = i; j < N; ++j) std::swap(a[i][j], a[pivot][j]);
      std::swap(b[i], b[pivot]);
    }
    const double d = -1.0 / a[i][i];
    for (int j = i + 1; j < N; ++j) {
      const double alpha = a[j][i] * d;
      for (int k = i + 1; k < N; ++k) a[j][k] += alpha * a[i][k];
      b[j] += alpha * b[i];
    }
  }
  for (int i = N - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < N; ++k) s -= a[i][k] * b[k];
    b[i] = s / a[i][i];
  }
  return true;
}

struct Point2 {
  float x, y;
};

// The perspective transform taking each `from` corner onto the `to` corner:
// the eight coefficients of the usual 8 x 8 system (the ninth is 1), built
// from the single-precision corners as getPerspectiveTransform builds it.
Matrix3 perspective_transform(const Point2 (&from)[4], const Point2 (&to)[4]) {
  double a[8][8] = {};
  double b[8];
  for (int i = 0; i < 4; ++i) {
    a[i][0] = a[i + 4][3] = from[i].x;
    a[i][1] = a[i + 4][4] = from[i].y;
    a[i][2] = a[i + 4][5] = 1.0;
    // Products of two floats, rounded to float before they widen.
    a[i][6] = -from[i].x * to[i].x;
    a[i][7] = -from[i].y * to[i].x;
    a[i + 4][6] = -from[i].x * to[i].y;
    a[i + 4][7] = -from[i].y * to[i].y;
    b[i] = to[i].x;
    b[i + 4] = to[i].y;
  }
  if (!solve_in_place(a, b)) throw Error("face detection: the letterbox transform is singular");
  return {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], 1.0};
}

// The inverse by cofactors over the determinant, in the order of OpenCV's
// closed form for 3 x 3 matrices.
Matrix3 inverse(const Matrix3& m) {
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (det == 0.0) throw Error("face detection: the letterbox transform is singular");
  const double d = 1.0 / det;
  return {(m[4] * m[8] - m[5] * m[7]) * d, (m[2] * m[7] - m[1] * m[8]) * d, (m[1] * m[5] - m[2] * m[4]) * d,
          (m[5] * m[6] - m[3] * m[8]) * d, (m[0] * m[8] - m[2] * m[6]) * d, (m[2] * m[3] - m[0] * m[5]) * d,
          (m[3] * m[7] - m[4] * m[6]) * d, (m[1] * m[6] - m[0] * m[7]) * d, (m[0] * m[4] - m[1] * m[3]) * d};
}

// Where one tensor pixel reads the image, along one axis: the first of the
// two pixels it blends, and its position between them in 1/32 pixel.
struct Tap {
  int pixel;
  int fraction;
};

struct Taps {
  Tap x, y;
};

// A position in 1/32 pixel: clamped to int, then rounded half to even. Adding
// and taking away 1.5 * 2^52 rounds any |value| < 2^51 to an integer in the
// default rounding mode; unlike lrint, it needs no call into the C library.
Tap tap_at(double position) {
  constexpr double kRounder = 6755399441055744.0;
  const double clamped = std::max(static_cast<double>(INT_MIN), std::min(static_cast<double>(INT_MAX), position));
  const int fixed = static_cast<int>((clamped + kRounder) - kRounder);
  // An arithmetic shift: floor division, also left of and above the image.
  return {fixed >> kFractionBits, fixed & (kFractions - 1)};
}

// The start of one block on one tensor row, under `m` (the matrix that maps
// tensor pixels onto image pixels): positions and divisor at its first column.
struct Block {
  double x0, y0, w0;
  double scale0;  // kFractions / w0, or 0 where w0 is 0
};

Block block_at(const Matrix3& m, int start, int y) {
  const double column = static_cast<double>(start);
  const double row = static_cast<double>(y);
  Block block;
  block.x0 = m[0] * column + m[1] * row + m[2];
  block.y0 = m[3] * column + m[4] * row + m[5];
  block.w0 = m[6] * column + m[7] * row + m[8];
  block.scale0 = block.w0 != 0.0 ? kFractions / block.w0 : 0.0;
  return block;
}

// The taps of the pixel `step` columns into the block.
Taps taps_at(const Matrix3& m, const Block& block, int step) {
  const double i = static_cast<double>(step);
  const double w = block.w0 + m[6] * i;
  // The letterbox's perspective term, where not 0, is a rounding error too
  // small to move w: the block's quotient is then the same, without a division.
  const double scale = w == block.w0 ? block.scale0 : w != 0.0 ? kFractions / w : 0.0;
  return {tap_at((block.x0 + m[0] * i) * scale), tap_at((block.y0 + m[3] * i) * scale)};
}

void map_row(const Matrix3& m, int y, Taps* taps) {
  for (int start = 0; start < kTensorSize; start += kBlockWidth) {
    const Block block = block_at(m, start, y);
    for (int i = 0; i < kBlockWidth; ++i) taps[start + i] = taps_at(m, block, i);
  }
}

// The letterbox's matrix scales and shifts, and its off-diagonal and
// perspective terms are usually exact zeros. Then x positions do not depend on
// the row and y positions not on the column: with zeros, every term they drop
// is a zero in the sums above, so computing them once gives the same bits.
bool separable(const Matrix3& m) { return m[1] == 0.0 && m[3] == 0.0 && m[6] == 0.0 && m[7] == 0.0; }

// 8-bit values to the network's [-1, 1]: v * (2/255) - 1 in single precision
// with one rounding, as OpenCV's vectorised conversion computes it (a fused
// multiply-add with AVX2 and with NEON).
const std::array<float, 256>& unit_range_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    const float scale = static_cast<float>(2.0 / 255.0);
    for (int v = 0; v < 256; ++v) t[v] = std::fma(static_cast<float>(v), scale, -1.0f);
    return t;
  }();
  return table;
}

// The image, and the two rows one tap along y blends (null where a row lies
// outside the image).
class Source {
 public:
  explicit Source(const cv::Mat& rgb)
      : pixels_(rgb.ptr<uint8_t>()), stride_(rgb.step[0]), width_(rgb.cols), height_(rgb.rows) {}

  struct Rows {
    const uint8_t* top;
    const uint8_t* bottom;
    int fraction;
  };
  Rows rows(const Tap& y) const { return {row(y.pixel), row(y.pixel + 1), y.fraction}; }

  // One tensor pixel: integer bilinear weights (exact, each is (32 - f or f) *
  // (32 - g or g) * 32), the sum rounded half up. Taps outside the image read
  // the border value 0.
  void sample(const Rows& rows, const Tap& x, const std::array<float, 256>& unit, float* out) const {
    const int wx1 = x.fraction, wx0 = kFractions - x.fraction;
    const int wy1 = rows.fraction, wy0 = kFractions - rows.fraction;
    constexpr int kScale = (1 << kWeightBits) / (kFractions * kFractions);
    const int w00 = wy0 * wx0 * kScale, w01 = wy0 * wx1 * kScale;
    const int w10 = wy1 * wx0 * kScale, w11 = wy1 * wx1 * kScale;
    constexpr int kHalf = 1 << (kWeightBits - 1);
    if (rows.top != nullptr && rows.bottom != nullptr && x.pixel >= 0 && x.pixel < width_ - 1) {
      const uint8_t* p0 = rows.top + static_cast<size_t>(x.pixel) * 3;
      const uint8_t* p1 = rows.bottom + static_cast<size_t>(x.pixel) * 3;
      for (int c = 0; c < 3; ++c)
        out[c] = unit[(p0[c] * w00 + p0[c + 3] * w01 + p1[c] * w10 + p1[c + 3] * w11 + kHalf) >> kWeightBits];
      return;
    }
    // The cell straddles an edge or lies outside: each tap is read only if it is inside.
    auto at = [&](const uint8_t* row, int column, int c) -> int {
      const int pixel = x.pixel + column;
      return row != nullptr && pixel >= 0 && pixel < width_ ? row[static_cast<size_t>(pixel) * 3 + c] : 0;
    };
    for (int c = 0; c < 3; ++c)
      out[c] = unit[(at(rows.top, 0, c) * w00 + at(rows.top, 1, c) * w01 + at(rows.bottom, 0, c) * w10 +
                     at(rows.bottom, 1, c) * w11 + kHalf) >>
                    kWeightBits];
  }

 private:
  const uint8_t* row(int y) const {
    return y >= 0 && y < height_ ? pixels_ + static_cast<size_t>(y) * stride_ : nullptr;
  }

  const uint8_t* pixels_;
  size_t stride_;
  int width_, height_;
};

// The columns of a separable letterbox, whose x taps every row shares: for
// each, whether both its pixels lie inside the image, its byte offset and its
// weights. Inside, a pixel is the two rows blended first, then the two
// columns: the same integer sum as Source::sample's four weights (exact
// arithmetic, so the order does not matter), in fewer multiplications. Where
// the columns read most bytes of their span (images up to about twice the
// tensor's width), the rows are blended over the whole span at once, a loop
// the compiler vectorises, and each pixel blends two of those sums.
class SeparableColumns {
 public:
  SeparableColumns(const std::array<Taps, kTensorSize>& taps, int width) {
    int inside_count = 0;
    for (int x = 0; x < kTensorSize; ++x) {
      const Tap& tap = taps[x].x;
      inside_[x] = tap.pixel >= 0 && tap.pixel < width - 1;
      offset_[x] = inside_[x] ? static_cast<size_t>(tap.pixel) * 3 : 0;
      right_[x] = tap.fraction;
      if (!inside_[x]) continue;
      // The bytes the inner columns read: two pixels from each offset.
      span_begin_ = inside_count++ == 0 ? offset_[x] : std::min(span_begin_, offset_[x]);
      span_end_ = std::max(span_end_, offset_[x] + 6);
    }
    // Blending whole rows first pays where the inner columns read most of the bytes between them.
    blend_rows_ = inside_count > 0 && span_end_ - span_begin_ <= kBlendLimit &&
                  span_end_ - span_begin_ <= static_cast<size_t>(inside_count) * 6 * 2;
  }

  // One tensor row whose two image rows both lie inside the image.
  void sample_row(const Source& source, const Source::Rows& rows, const std::array<Taps, kTensorSize>& taps,
                  const std::array<float, 256>& unit, float* out) const {
    const int bottom = rows.fraction, top = kFractions - bottom;
    // Source::sample's (sum + 2^14) >> 15 for the sum without its factor 32.
    constexpr int kShift = kWeightBits - kFractionBits;
    constexpr int kHalf = 1 << (kShift - 1);
    std::array<uint16_t, kBlendLimit> blended;
    if (blend_rows_) {
      const uint8_t* t = rows.top + span_begin_;
      const uint8_t* b = rows.bottom + span_begin_;
      const size_t n = span_end_ - span_begin_;
      for (size_t j = 0; j < n; ++j) blended[j] = static_cast<uint16_t>(t[j] * top + b[j] * bottom);
    }
    for (int x = 0; x < kTensorSize; ++x, out += kTensorChannels) {
      if (!inside_[x]) {
        source.sample(rows, taps[x].x, unit, out);
        continue;
      }
      const int right = right_[x], left = kFractions - right;
      if (blend_rows_) {
        const uint16_t* v = blended.data() + (offset_[x] - span_begin_);
        for (int c = 0; c < 3; ++c) out[c] = unit[(v[c] * left + v[c + 3] * right + kHalf) >> kShift];
        continue;
      }
      const uint8_t* p0 = rows.top + offset_[x];
      const uint8_t* p1 = rows.bottom + offset_[x];
      for (int c = 0; c < 3; ++c) {
        const int near = p0[c] * top + p1[c] * bottom;
        const int far = p0[c + 3] * top + p1[c + 3] * bottom;
        out[c] = unit[(near * left + far * right + kHalf) >> kShift];
      }
    }
  }

 private:
  static constexpr size_t kBlendLimit = 4096;
  std::array<bool, kTensorSize> inside_{};
  std::array<size_t, kTensorSize> offset_{};
  std::array<int, kTensorSize> right_{};
  size_t span_begin_ = 0, span_end_ = 0;
  bool blend_rows_ = false;
};

}  // namespace

Letterbox image_to_tensor(const cv::Mat& rgb, float* tensor) {
  if (rgb.empty() || rgb.dims != 2 || rgb.type() != CV_8UC3)
    throw Error("face detection: pre-processing needs a non-empty 8-bit, 3-channel image");
  const Letterbox box = letterbox_for(rgb.cols, rgb.rows);
  const float left = box.left, top = box.top, right = box.left + box.side, bottom = box.top + box.side;
  const float size = static_cast<float>(kTensorSize);
  const Point2 square[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  const Point2 corners[4] = {{0.0f, 0.0f}, {size, 0.0f}, {size, size}, {0.0f, size}};
  const Matrix3 to_image = inverse(perspective_transform(square, corners));

  const std::array<float, 256>& unit = unit_range_table();
  const Source source(rgb);
  std::array<Taps, kTensorSize> taps;
  if (separable(to_image)) {
    map_row(to_image, 0, taps.data());  // the x taps of every row
    const SeparableColumns columns(taps, rgb.cols);
    for (int y = 0; y < kTensorSize; ++y) {
      const Source::Rows rows = source.rows(taps_at(to_image, block_at(to_image, 0, y), 0).y);
      float* out = tensor + static_cast<size_t>(y) * kTensorSize * kTensorChannels;
      if (rows.top == nullptr && rows.bottom == nullptr) {
        constexpr size_t kRowFloats = static_cast<size_t>(kTensorSize) * kTensorChannels;
        std::fill(out, out + kRowFloats, unit[0]);  // every tap reads the border
      } else if (rows.top != nullptr && rows.bottom != nullptr) {
        columns.sample_row(source, rows, taps, unit, out);
      } else {
        for (int x = 0; x < kTensorSize; ++x, out += kTensorChannels) source.sample(rows, taps[x].x, unit, out);
      }
    }
    return box;
  }
  for (int y = 0; y < kTensorSize; ++y) {
    map_row(to_image, y, taps.data());
    float* out = tensor + static_cast<size_t>(y) * kTensorSize * kTensorChannels;
    for (int x = 0; x < kTensorSize; ++x, out += kTensorChannels)
      source.sample(source.rows(taps[x].y), taps[x].x, unit, out);
  }
  return box;
}

}  // namespace face_detector
