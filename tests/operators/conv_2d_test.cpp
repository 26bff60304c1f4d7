// CONV_2D (src/face_detector/operators/conv_2d.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

// Filter [out, h, w, in]; the zero weights skipped, so that the sum is the one rounding XNNPACK makes too.
void evaluate(Evaluation& e, const fd::Operation& op) {
  const Shape& filter = e.shape(op.inputs[1]);
  const std::vector<float>& a = e.value(op.inputs[0]);
  const std::vector<float>& weights = e.value(op.inputs[1]);
  const std::vector<float>& bias = e.value(op.inputs[2]);
  e.windows(op, filter[1], filter[2], [&](size_t k, const Evaluation::Taps& taps) {
    float sum = bias[k];
    for (const auto& [offset, tap] : taps)
      for (size_t c = 0; c < filter[3]; ++c) {
        const float w = weights[(k * filter[1] * filter[2] + tap) * filter[3] + c];
        if (w != 0.0f) sum += a[offset + c] * w;
      }
    return sum;
  });
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Conv2D, evaluate);

TEST(Conv2D, ClampedByItsFusedRelu6GivesThePlainEvaluationsBits) {
  expect_plain_bits([](GraphMaker& m) {
    const int x = m.picking_conv(
        0, kRegressorChannels, 16, [](size_t k) { return 4.0f * static_cast<float>(static_cast<int>(k % 7) - 3); },
        fd::Activation::Relu6);
    m.set_regressors(m.reshape(x, kRegressorShape));
  });
}

// A stride that differs between the axes keeps its axes: 32 down, 8 across,
// the output 4 × 16.
TEST(Conv2D, AnUnevenStrideKeepsItsAxes) {
  expect_plain_bits([](GraphMaker& m) {
    const int filter =
        m.constant({kRegressorChannels, 1, 1, 3}, [](size_t i) { return i % 3 == i / 3 % 3 ? ramp(i / 3) : 0.0f; });
    const int bias = m.constant({kRegressorChannels}, [](size_t k) { return 0.25f * static_cast<float>(k % 4); });
    fd::Operation conv;
    conv.kind = fd::OpKind::Conv2D;
    conv.inputs = {0, filter, bias};
    conv.padding = fd::Padding::Same;
    conv.stride_h = 32;
    conv.stride_w = 8;
    m.set_regressors(m.reshape(m.op(conv, {1, 4, 16, kRegressorChannels}), kRegressorShape));
  });
}

// A stride that reaches past its window (3 rows, 32 apart) pads nothing under
// SAME: the padding is never negative, and the output is 4 × 16.
TEST(Conv2D, AStrideLongerThanItsWindowPadsNothing) {
  expect_plain_bits([](GraphMaker& m) {
    // One tap and one input channel per output channel: tap k % 3, channel k / 3 % 3.
    const int filter = m.constant({kRegressorChannels, 3, 1, 3}, [](size_t i) {
      const size_t k = i / 9, tap = i / 3 % 3, c = i % 3;
      return tap == k % 3 && c == k / 3 % 3 ? ramp(k) : 0.0f;
    });
    const int bias = m.constant({kRegressorChannels}, [](size_t k) { return 0.25f * static_cast<float>(k % 4); });
    fd::Operation conv;
    conv.kind = fd::OpKind::Conv2D;
    conv.inputs = {0, filter, bias};
    conv.padding = fd::Padding::Same;
    conv.filter_h = 3;
    conv.stride_h = 32;
    conv.stride_w = 8;
    m.set_regressors(m.reshape(m.op(conv, {1, 4, 16, kRegressorChannels}), kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
