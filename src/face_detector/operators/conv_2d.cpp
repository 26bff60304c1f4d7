// CONV_2D: a convolution over NHWC input with an [out, h, w, in] filter and a
// bias per output channel, its activation fused.

#include "model_cost.h"
#include "model_text.h"
#include "operator_reader.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"
#include "operators/packed_weights.h"
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

bool read(OperatorReader& r, Operation& operation) {
  // This establishes rank 4 for the input and the filter, which the uses of shape[0] and shape[3]
  // below rely on.
  const OperatorReader::ConvolutionInputs inputs = r.convolution_inputs();
  const Tensor& input = r.tensor(inputs.input);
  const Tensor& weights = r.tensor(inputs.filter);
  const auto* o = r.options<tflite::Conv2DOptions>("convolution options", true);
  operation.kind = OpKind::Conv2D;
  // Padding, strides and dilations must be in the operation before finish_convolution, since the
  // output's shape is derived from them.
  r.read_window_options(*o, operation);
  const size_t out_channels = weights.shape[0];
  // The filter must span all input channels, so a grouped convolution is refused: a [24, 5, 5, 3]
  // filter needs an input of 3 channels and gives 24.
  if (weights.shape[3] != input.shape[3])
    r.fail("has a filter of shape " + shape_text(weights.shape) + " for " + std::to_string(input.shape[3]) +
           " input channels");
  r.finish_convolution(inputs, out_channels, operation);
  return true;
}

// Each output value takes taps × input channels multiplications: a 5 × 5 filter from 3 channels to
// a [1, 64, 64, 24] output costs 98,304 × 25 × 3 = 7,372,800.
void cost(const Operation& operation, const std::vector<Tensor>& tensors, OperationCost& cost) {
  const Tensor& output = tensors[operation.output];
  const uint64_t taps = saturating_times(operation.filter_h, operation.filter_w);
  const uint64_t in_channels = channels_of(tensors[operation.inputs[0]]);
  cost.macs = saturating_times(saturating_times(saturating_elements(output), taps), in_channels);
  cost.window_taps = saturating_times(saturating_pixels(output), taps);
  // In the same example at stride 2, the 24 outputs are padded to 32 and the 3 inputs to 4: 32 ×
  // (25 × 4 + 1) = 3,232 floats, so 12,928 bytes plus 128 for alignment.
  cost.weight_bytes = packed_convolution_bytes(1, in_channels, channels_of(output), taps,
                                               operation.stride_h == 1 && operation.stride_w == 1);
}

void build(OperatorBuilder& b, const Operation& op) {
  const auto [low, high] = clamp_range(op.activation);
  const Tensor& input = b.tensor(op.inputs[0]);
  const Tensor& filter = b.tensor(op.inputs[1]);
  const ConvolutionParams params{op.filter_h,
                                 op.filter_w,
                                 op.stride_h,
                                 op.stride_w,
                                 op.dilation_h,
                                 op.dilation_w,
                                 /*groups=*/1,
                                 input.shape[3],
                                 filter.shape[0],
                                 b.constant(op.inputs[1]),
                                 b.constant(op.inputs[2]),
                                 low,
                                 high,
                                 padding_flags(op.padding)};
  // Passing storage instead of a contiguous pointer keeps each tensor's pixel stride, which the
  // strided traits below promise to honour.
  add_convolution(b, op, params, input.shape, b.storage(op.inputs[0]), b.storage(op.output));
}

}  // namespace

const OperatorUnit operators::kConv2D{static_cast<int32_t>(tflite::BuiltinOperator::CONV_2D),
                                      "CONV_2D",
                                      true,
                                      OpKind::Conv2D,
                                      read,
                                      cost,
                                      build,
                                      kReadsStrided | kWritesStrided | kTakesClamp};

}  // namespace face_detector
