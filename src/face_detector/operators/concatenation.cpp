// CONCATENATION: tensors joined along one axis. The engine runs it only where
// it joins the heads into an output: the inference writes each head straight
// into its place in the output buffer (inference.cpp), so no node runs it.

#include "operator_reader.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(1, 16);
  const auto* o = r.options<tflite::ConcatenationOptions>("concatenation options", true);
  operation.kind = OpKind::Concatenation;
  if (r.fused_activation(o->fused_activation_function()) != Activation::None)
    r.fail("has a fused activation, which this engine does not run on a concatenation");
  const int first = r.activation_input(0);
  const std::vector<size_t> first_shape = r.tensor(first).shape;
  const int64_t rank = static_cast<int64_t>(first_shape.size());
  int64_t axis = o->axis();
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) r.fail("has axis " + std::to_string(o->axis()));
  operation.axis = static_cast<size_t>(axis);
  std::vector<size_t> out_shape = first_shape;
  out_shape[operation.axis] = 0;
  for (size_t i = 0; i < r.input_count(); ++i) {
    const int t = r.activation_input(i);
    const std::vector<size_t>& shape = r.tensor(t).shape;
    if (shape.size() != first_shape.size()) r.fail("joins tensors of different ranks");
    for (size_t d = 0; d < shape.size(); ++d)
      if (d != operation.axis && shape[d] != first_shape[d]) r.fail("joins tensors of different shapes");
    out_shape[operation.axis] += shape[operation.axis];
    operation.inputs.push_back(t);
  }
  operation.output = r.claim_output();
  r.expect_shape(r.tensor(operation.output), out_shape);
  return true;
}

}  // namespace

const OperatorUnit operators::kConcatenation{static_cast<int32_t>(tflite::BuiltinOperator::CONCATENATION),
                                             "CONCATENATION",
                                             true,
                                             OpKind::Concatenation,
                                             read,
                                             nullptr,
                                             nullptr,
                                             0};

}  // namespace face_detector
