// RELU: max(x, 0), element by element.

#include <limits>

#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  r.expect_counts(1, 1);
  operation.kind = OpKind::Relu;
  const int in = r.activation_input(0);
  operation.inputs = {in};
  operation.output = r.claim_output();
  // Equal shapes matter because build takes its pixel and channel counts from the output alone and
  // reads the input with them.
  r.expect_shape(r.tensor(operation.output), r.tensor(in).shape);
  return true;
}

// A clamp to [0, inf), pixel by pixel: either side may lie inside a wider tensor.
void build(OperatorBuilder& b, const Operation& op) {
  // The last dimension is the channel count and the rest multiply into pixels: [1, 16, 16, 88]
  // gives 88 channels and 256 pixels. An empty shape counts as one pixel of one channel.
  const std::vector<size_t>& shape = b.tensor(op.output).shape;
  const size_t channels = shape.empty() ? 1 : shape.back();
  const size_t pixels = b.tensor(op.output).element_count() / channels;
  add_clamp(b, op, pixels, channels, b.storage(op.inputs[0]), b.storage(op.output), 0.0f,
            std::numeric_limits<float>::infinity());
}

}  // namespace

// The two strided flags match build, which passes both sides' storage with its pixel stride
// instead of asking for contiguous buffers as PAD does.
const OperatorUnit operators::kRelu{static_cast<int32_t>(tflite::BuiltinOperator::RELU),
                                    "RELU",
                                    true,
                                    OpKind::Relu,
                                    read,
                                    nullptr,
                                    build,
                                    kReadsStrided | kWritesStrided};

}  // namespace face_detector
