// PAD (src/face_detector/operators/pad.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

void evaluate(Evaluation& e, const fd::Operation& op) {
  const Shape& in = e.shape(op.inputs[0]);
  const Shape& out = e.shape(op.output);
  const std::vector<float>& a = e.value(op.inputs[0]);
  std::vector<float>& result = e.result(op);
  result.assign(count_of(out), 0.0f);
  for (size_t i = 0; i < a.size(); ++i) {
    size_t rest = i, offset = 0, stride = 1;
    std::vector<size_t> index(in.size());
    for (size_t d = in.size(); d-- > 0;) {
      index[d] = rest % in[d];
      rest /= in[d];
    }
    for (size_t d = in.size(); d-- > 0;) {
      offset += (index[d] + op.pad_before[d]) * stride;
      stride *= out[d];
    }
    result[offset] = a[i];
  }
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Pad, evaluate);

TEST(Pad, ChannelsOfABlocksShortcutGiveThePlainEvaluationsBits) {
  expect_plain_bits([](GraphMaker& m) {
    const int x = m.picking_conv(0, 3, 16, ramp);
    fd::Operation pad;
    pad.kind = fd::OpKind::Pad;
    pad.inputs = {x};
    pad.pad_before = {0, 0, 0, 0};
    pad.pad_after = {0, 0, 0, kRegressorChannels - 3};
    m.set_regressors(m.reshape(m.op(pad, {1, 8, 8, kRegressorChannels}), kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
