// RELU (src/face_detector/operators/relu.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

void evaluate(Evaluation& e, const fd::Operation& op) {
  const std::vector<float>& a = e.value(op.inputs[0]);
  std::vector<float>& result = e.result(op);
  result.resize(a.size());
  for (size_t i = 0; i < a.size(); ++i) result[i] = std::max(a[i], 0.0f);
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Relu, evaluate);

TEST(Relu, OfItsOwnGivesThePlainEvaluationsBits) {
  expect_plain_bits([](GraphMaker& m) {
    // Signed values, so that the clamp has something to take away.
    const int x = m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return ramp(k) - 0.5f; });
    fd::Operation relu;
    relu.kind = fd::OpKind::Relu;
    relu.inputs = {x};
    m.set_regressors(m.reshape(m.op(relu, {1, 8, 8, kRegressorChannels}), kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
