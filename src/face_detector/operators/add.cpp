// ADD: two tensors of one shape added element by element, its activation fused.

#include "operator_reader.h"
#include "operators/node_builder.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(2, 2);
  const auto* o = r.options<tflite::AddOptions>("add options", false);
  operation.kind = OpKind::Add;
  operation.activation = r.fused_activation(o ? o->fused_activation_function() : int8_t{0});
  const int a = r.activation_input(0);
  const int b = r.activation_input(1);
  r.expect_shape(r.tensor(b), r.tensor(a).shape);
  operation.inputs = {a, b};
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), r.tensor(a).shape);
  return true;
}

// XNNPACK of 2024 and later has one node for each kind of element-wise operator and marks the
// older per-operator nodes deprecated (XNN_DEPRECATED, which the 2022 headers lack); the 2022
// release has only those. Both compute the same.
void build(NodeBuilder& b, const Operation& op) {
  const auto [low, high] = clamp_range(op.activation);
  const uint32_t x = b.value(op.inputs[0]), y = b.value(op.inputs[1]), out = b.value(op.output);
#ifdef XNN_DEPRECATED
  const xnn_binary_params params{low, high};
  b.check_node(xnn_define_binary(b.subgraph(), xnn_binary_add, &params, x, y, out, 0), op);
#else
  b.check_node(xnn_define_add2(b.subgraph(), low, high, x, y, out, 0), op);
#endif
}

}  // namespace

const OperatorUnit operators::kAdd{
    static_cast<int32_t>(tflite::BuiltinOperator::ADD), "ADD", true, OpKind::Add, read, nullptr, build};

}  // namespace face_detector
