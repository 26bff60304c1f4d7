// DEPTHWISE_CONV_2D (src/face_detector/operators/depthwise_conv_2d.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

// Filter [1, h, w, channels].
void evaluate(Evaluation& e, const fd::Operation& op) {
  const Shape& filter = e.shape(op.inputs[1]);
  const std::vector<float>& a = e.value(op.inputs[0]);
  const std::vector<float>& weights = e.value(op.inputs[1]);
  const std::vector<float>& bias = e.value(op.inputs[2]);
  // Taps outside the input are already left out, yet each remaining tap keeps its number in the
  // full window, so the weights still line up at the edges.
  e.windows(op, filter[1], filter[2], [&](size_t c, const Evaluation::Taps& taps) {
    float sum = bias[c];
    for (const auto& [offset, tap] : taps) {
      // Channels vary fastest: with 224 of them, tap 8 of channel 5 is weight 8 * 224 + 5 = 1797.
      const float w = weights[tap * filter[3] + c];
      // Output channel c reads input channel c alone. Skipping zero weights leaves a one-tap
      // filter with a single product added to the bias.
      if (w != 0.0f) sum += a[offset + c] * w;
    }
    return sum;
  });
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::DepthwiseConv2D, evaluate);

TEST(DepthwiseConv2D, Stride2SamePadsOneMoreRowAndColumnAfterThanBefore) {
  expect_plain_bits([](GraphMaker& m) {
    // Stride 8 makes x 16 x 16. Then 7 * 2 + 3 - 16 = 1 padding row is needed, 0 before and 1
    // after, so output row y reads input row 2y + 2; padding before instead would show row 2y + 1.
    // At y = 7 that is row 16, outside the input, and the bias alone remains.
    const int x = m.picking_conv(0, kRegressorChannels, 8, ramp);
    // Only the bottom-right tap: each output shows the input one step past its window's start.
    const int filter =
        m.constant({1, 3, 3, kRegressorChannels}, [](size_t i) { return i / kRegressorChannels == 8 ? 1.0f : 0.0f; });
    const int bias = m.constant({kRegressorChannels}, [](size_t c) { return 0.5f * static_cast<float>(c % 3); });
    fd::Operation dw;
    dw.kind = fd::OpKind::DepthwiseConv2D;
    dw.inputs = {x, filter, bias};
    dw.padding = fd::Padding::Same;
    dw.filter_h = dw.filter_w = 3;
    dw.stride_h = dw.stride_w = 2;
    m.set_regressors(m.reshape(m.op(dw, {1, 8, 8, kRegressorChannels}), kRegressorShape));
  });
}

// A window that differs between the axes keeps its axes: 1 × 3, its only tap
// the right one.
TEST(DepthwiseConv2D, AnUnevenWindowKeepsItsAxes) {
  constexpr size_t kNarrow = kRegressorChannels / 4;  // 16 × 16 × 56 = 896 × 16
  expect_plain_bits([](GraphMaker& m) {
    const int x = m.picking_conv(0, kNarrow, 8, ramp);
    // Tap 2 is the right one of three. SAME pads one column on each side and no rows, so output
    // (y, x) shows input (y, x + 1), and the last column shows only the bias. Swapped axes would
    // show (y + 1, x).
    const int filter = m.constant({1, 1, 3, kNarrow}, [](size_t i) { return i / kNarrow == 2 ? 1.0f : 0.0f; });
    const int bias = m.constant({kNarrow}, [](size_t c) { return 0.5f * static_cast<float>(c % 3); });
    fd::Operation dw;
    dw.kind = fd::OpKind::DepthwiseConv2D;
    dw.inputs = {x, filter, bias};
    dw.padding = fd::Padding::Same;
    dw.filter_h = 1;
    dw.filter_w = 3;
    dw.stride_h = dw.stride_w = 1;
    m.set_regressors(m.reshape(m.op(dw, {1, 16, 16, kNarrow}), kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
