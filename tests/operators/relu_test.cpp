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

// Signed values, so that the clamp has something to take away.
float signed_ramp(size_t k) { return ramp(k) - 0.5f; }

TEST(Relu, OnItsOwnOrFoldedIntoItsProducerGivesThePlainEvaluationsBits) {
  const struct {
    const char* what;
    bool after_addition;  // an addition clamps nothing of its own; a convolution does
  } cases[] = {{"after an addition: a clamp of its own", true}, {"after a convolution: folded into it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_plain_bits([&](GraphMaker& m) {
      const Shape shape = {1, 8, 8, kRegressorChannels};
      int x = m.picking_conv(0, kRegressorChannels, 16, signed_ramp);
      if (c.after_addition) {
        fd::Operation add;
        add.kind = fd::OpKind::Add;
        add.inputs = {x, m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return -ramp(k + 2); })};
        x = m.op(add, shape);
      }
      fd::Operation relu;
      relu.kind = fd::OpKind::Relu;
      relu.inputs = {x};
      m.set_regressors(m.reshape(m.op(relu, shape), kRegressorShape));
    });
  }
}

}  // namespace
}  // namespace operator_golden
