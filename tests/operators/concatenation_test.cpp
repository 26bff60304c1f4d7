// CONCATENATION (src/face_detector/operators/concatenation.cpp) of heads into
// an output, against its plain evaluation.

#include <gtest/gtest.h>

#include "model_shape.h"
#include "operator_golden.h"

namespace operator_golden {
namespace {

// Along the outermost axis that is not 1: the parts one after another.
void evaluate(Evaluation& e, const fd::Operation& op) {
  std::vector<float>& result = e.result(op);
  result.clear();
  for (int part : op.inputs) result.insert(result.end(), e.value(part).begin(), e.value(part).end());
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Concatenation, evaluate);

TEST(Concatenation, AnOutputFromTwoHeadsHasEachWrittenIntoItsPart) {
  expect_plain_bits([](GraphMaker& m) {
    const size_t half = kRegressorChannels / 2;
    const Shape part = {1, static_cast<size_t>(fd::kAnchorCount) / 2, static_cast<size_t>(fd::kValuesPerAnchor)};
    const int a = m.reshape(m.picking_conv(0, half, 16, ramp), part);
    const int b = m.reshape(m.picking_conv(0, half, 16, [](size_t k) { return -ramp(k + 4); }), part);
    fd::Operation concat;
    concat.kind = fd::OpKind::Concatenation;
    concat.inputs = {a, b};
    concat.axis = 1;
    m.set_regressors(m.op(concat, kRegressorShape));
  });
}

}  // namespace
}  // namespace operator_golden
