// MAX_POOL_2D (src/face_detector/operators/max_pool_2d.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include <limits>

#include "operator_golden.h"

namespace operator_golden {
namespace {

// The maximum starts at minus infinity, not zero, so a window of negative values keeps its
// negative maximum. Padding takes no part, because windows() passes only taps inside the input.
// The tap number goes unused, as there are no weights.
void evaluate(Evaluation& e, const fd::Operation& op) {
  const std::vector<float>& a = e.value(op.inputs[0]);
  e.windows(op, op.filter_h, op.filter_w, [&](size_t c, const Evaluation::Taps& taps) {
    float best = -std::numeric_limits<float>::infinity();
    for (const auto& tap : taps) best = std::max(best, a[tap.first + c]);
    return best;
  });
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::MaxPool2D, evaluate);

TEST(MaxPool2D, WindowsOfTheModelAndAcrossEveryEdgeGiveThePlainEvaluationsBits) {
  // Each conv_stride is chosen so that the pooled result is 8 x 8: 128 / 8 = 16, halved by the 2 x
  // 2 pool, or 128 / 16 = 8, kept by the 3 x 3 pool. In the second case the corner output sees 4
  // of its 9 taps.
  const struct {
    const char* what;
    fd::Padding padding;
    uint32_t window, stride, conv_stride;  // the pooled input: a picking convolution of conv_stride
  } cases[] = {
      {"2 x 2 of stride 2, VALID", fd::Padding::Valid, 2, 2, 8},
      {"3 x 3 of stride 1, SAME (the window crosses every edge)", fd::Padding::Same, 3, 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_plain_bits([&](GraphMaker& m) {
      const int x = m.picking_conv(0, kRegressorChannels, c.conv_stride, ramp);
      fd::Operation pool;
      pool.kind = fd::OpKind::MaxPool2D;
      pool.inputs = {x};
      pool.padding = c.padding;
      pool.filter_h = pool.filter_w = c.window;
      pool.stride_h = pool.stride_w = c.stride;
      m.set_regressors(m.reshape(m.op(pool, {1, 8, 8, kRegressorChannels}), kRegressorShape));
    });
  }
}

}  // namespace
}  // namespace operator_golden
