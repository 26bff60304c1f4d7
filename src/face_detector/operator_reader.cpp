/*
 * Gives the operator units their checked view of one flatbuffer operator: its operands, options
 * and output shape. A unit first checks the operand counts, then resolves inputs, and claims the
 * output last; the produced flags in the tensor table carry the result of each claim to the
 * operators that follow. Convolutions use a pair of helpers for this, one before and one after the
 * unit sets its options. A failed check throws with the operator's label in front.
 */
#include "operator_reader.h"

#include "face_detector/detector_error.h"
#include "model_text.h"

namespace face_detector {
namespace {

using tflite::TensorType;

// The largest dimension, stride, window or padding a model may have.
constexpr size_t kMaxDim = 1u << 16;

}  // namespace

void OperatorReader::fail(const std::string& why) const { throw ModelLoadError(label() + ": " + why); }

// Comes before the input and output lookups, which index these vectors without testing for null or
// length.
void OperatorReader::expect_counts(size_t min_inputs, size_t max_inputs) const {
  if (!op_.inputs() || !op_.outputs()) fail("lacks its inputs or outputs");
  if (op_.inputs()->size() < min_inputs || op_.inputs()->size() > max_inputs)
    fail("has " + std::to_string(op_.inputs()->size()) + " inputs");
  if (op_.outputs()->size() != 1) fail("has " + std::to_string(op_.outputs()->size()) + " outputs");
}

int OperatorReader::activation_input(size_t position) {
  const int t = tensors_.index(op_.inputs()->Get(static_cast<flatbuffers::uoffset_t>(position)), label());
  // The produced flag is what enforces execution order: it is set for the network's input and by
  // claim_output.
  if (tensor(t).is_constant || !file_tensor(t).produced)
    fail("reads tensor " + std::to_string(t) + " before anything computes it");
  if (file_tensor(t).type != TensorType::FLOAT32) fail("reads a tensor of " + type_name(file_tensor(t).type));
  return t;
}

int OperatorReader::constant_input(size_t position, TensorType type) {
  const int t = tensors_.index(op_.inputs()->Get(static_cast<flatbuffers::uoffset_t>(position)), label());
  if (!tensor(t).is_constant) fail("expects tensor " + std::to_string(t) + " to be constant");
  if (file_tensor(t).type != type)
    fail("expects tensor " + std::to_string(t) + " to be " + type_name(type) + ", not " +
         type_name(file_tensor(t).type));
  return t;
}

int OperatorReader::output_index() const { return tensors_.index(op_.outputs()->Get(0), label()); }

// Gives each computed tensor a single writer. Claim after resolving the inputs: with the flag
// already set, an operator that reads its own output would pass activation_input.
int OperatorReader::claim_output() {
  const int t = output_index();
  FileTensor& info = file_tensor(t);
  if (tensor(t).is_constant || info.produced) fail("writes a tensor that already has a value");
  if (info.type != TensorType::FLOAT32) fail("writes a tensor of " + type_name(info.type));
  info.produced = true;
  return t;
}

void OperatorReader::expect_rank(const Tensor& tensor, size_t rank) const {
  if (tensor.shape.size() != rank)
    fail("expects a tensor of rank " + std::to_string(rank) + ", not " + shape_text(tensor.shape));
}

void OperatorReader::expect_shape(const Tensor& tensor, const std::vector<size_t>& shape) const {
  if (tensor.shape != shape)
    fail("expects shape " + shape_text(shape) + " for tensor '" + tensor.name + "', not " + shape_text(tensor.shape));
}

Activation OperatorReader::fused_activation(int8_t code) const {
  switch (code) {
    case 0: return Activation::None;
    case 1: return Activation::Relu;
    case 2: return Activation::ReluN1To1;
    case 3: return Activation::Relu6;
    default: fail("has an unsupported fused activation " + std::to_string(code));
  }
}

Padding OperatorReader::padding(int8_t code) const {
  if (code != 0 && code != 1) fail("has an unsupported padding " + std::to_string(code));
  return code == 1 ? Padding::Valid : Padding::Same;
}

uint32_t OperatorReader::positive(int32_t value, const char* what) const {
  // The sign is tested first, since a negative value cast to size_t would become huge.
  if (value < 1 || static_cast<size_t>(value) > kMaxDim) fail(std::string("has ") + what + " " + std::to_string(value));
  return static_cast<uint32_t>(value);
}

size_t OperatorReader::padding_amount(int32_t before, int32_t after) const {
  if (before < 0 || after < 0 || static_cast<size_t>(before) > kMaxDim || static_cast<size_t>(after) > kMaxDim)
    fail("has a padding of " + std::to_string(before) + "," + std::to_string(after));
  // Each side is at most 65536, so the sum cannot overflow.
  return static_cast<size_t>(before) + static_cast<size_t>(after);
}

// Output length along one axis; window and stride must be at least 1. Same rounds up: 128 with
// stride 2 gives (128 + 1) / 2 = 64. Valid counts whole windows: 128 with window 5, stride 2 and
// dilation 1 gives (128 - 5) / 2 + 1 = 62.
size_t OperatorReader::window_output(size_t in, size_t window, size_t stride, size_t dilation, Padding p) const {
  // Dilation spreads the taps: a window of 3 with dilation 2 spans 5 inputs.
  const size_t effective = (window - 1) * dilation + 1;
  size_t out = 0;
  if (p == Padding::Same) {
    out = (in + stride - 1) / stride;
  } else if (in >= effective) {
    out = (in - effective) / stride + 1;
  }
  // Reached with Valid when the input is shorter than the window's span, which would also make the
  // subtraction above wrap if it were not skipped.
  if (out == 0) fail("has a window larger than its input");
  return out;
}

std::vector<size_t> OperatorReader::window_output_shape(const Tensor& input, const Operation& operation,
                                                        size_t channels) const {
  return {
      input.shape[0],
      window_output(input.shape[1], operation.filter_h, operation.stride_h, operation.dilation_h, operation.padding),
      window_output(input.shape[2], operation.filter_w, operation.stride_w, operation.dilation_w, operation.padding),
      channels};
}

// The rank checks here are what allow finish_convolution to index the filter's and input's
// dimensions.
OperatorReader::ConvolutionInputs OperatorReader::convolution_inputs() {
  expect_counts(3, 3);
  const ConvolutionInputs inputs{activation_input(0), constant_input(1, tflite::TensorType::FLOAT32),
                                 constant_input(2, tflite::TensorType::FLOAT32)};
  expect_rank(tensor(inputs.input), 4);
  expect_rank(tensor(inputs.filter), 4);
  return inputs;
}

// Call it once stride, dilation and padding are set in the operation, because the expected output
// shape is worked out from them and from the filter size stored here.
void OperatorReader::finish_convolution(const ConvolutionInputs& inputs, size_t out_channels, Operation& operation) {
  const Tensor& weights = tensor(inputs.filter);
  operation.filter_h = static_cast<uint32_t>(weights.shape[1]);
  operation.filter_w = static_cast<uint32_t>(weights.shape[2]);
  // One bias value per output channel.
  expect_shape(tensor(inputs.bias), {out_channels});
  operation.inputs = {inputs.input, inputs.filter, inputs.bias};
  operation.output = claim_output();
  // The file's declared output shape must equal the computed one, so later operators can rely on
  // it.
  expect_shape(tensor(operation.output), window_output_shape(tensor(inputs.input), operation, out_channels));
}

}  // namespace face_detector
