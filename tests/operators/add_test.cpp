// ADD (src/face_detector/operators/add.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

// Both operands must hold the same number of values: the loop runs over a's size and indexes b
// alike, with no broadcasting.
void evaluate(Evaluation& e, const fd::Operation& op) {
  const std::vector<float>& a = e.value(op.inputs[0]);
  const std::vector<float>& b = e.value(op.inputs[1]);
  std::vector<float>& result = e.result(op);
  result.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) result[i] = clamp(a[i] + b[i], op.activation);
}

// The initializer is there for its side effect: it enters evaluate in the registry during static
// initialization, before the tests run.
[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Add, evaluate);

TEST(Add, TwoBranchesWithAFusedReluGiveThePlainEvaluationsBits) {
  expect_plain_bits([](GraphMaker& m) {
    // Both branches pick input channel k % 3, so channel 4 adds 0.625x and -1x. The resulting
    // -0.375x is negative for positive x, which gives the fused Relu something to cut.
    const int a = m.picking_conv(0, kRegressorChannels, 16, ramp);
    const int b =
        m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return -0.25f * static_cast<float>(k % 5); });
    fd::Operation add;
    add.kind = fd::OpKind::Add;
    add.inputs = {a, b};
    add.activation = fd::Activation::Relu;
    m.set_regressors(m.reshape(m.op(add, {1, 8, 8, kRegressorChannels}), kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
