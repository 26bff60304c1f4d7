// RELU: max(x, 0), element by element.

#include <limits>

#include "operator_reader.h"
#include "operators/node_builder.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(1, 1);
  operation.kind = OpKind::Relu;
  const int in = r.activation_input(0);
  operation.inputs = {in};
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), r.tensor(in).shape);
  return true;
}

// A clamp to [0, inf). XNNPACK of 2024 and later defines it as a unary node (XNN_DEPRECATED marks
// the older node, which the 2022 headers lack); the 2022 release has only the clamp node.
void build(NodeBuilder& b, const Operation& op) {
  constexpr float kLow = 0.0f, kHigh = std::numeric_limits<float>::infinity();
  const uint32_t in = b.value(op.inputs[0]), out = b.value(op.output);
#ifdef XNN_DEPRECATED
  xnn_unary_params params;
  params.clamp.min = kLow;
  params.clamp.max = kHigh;
  b.check_node(xnn_define_unary(b.subgraph(), xnn_unary_clamp, &params, in, out, 0), op);
#else
  b.check_node(xnn_define_clamp(b.subgraph(), kLow, kHigh, in, out, 0), op);
#endif
}

}  // namespace

const OperatorUnit operators::kRelu{
    static_cast<int32_t>(tflite::BuiltinOperator::RELU), "RELU", true, OpKind::Relu, read, nullptr, build};

}  // namespace face_detector
