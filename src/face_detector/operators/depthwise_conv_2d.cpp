// DEPTHWISE_CONV_2D: each input channel convolved with its own
// depth_multiplier filters ([1, h, w, channels × multiplier]), a bias per
// output channel, its activation fused.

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
  // The rank of 4 checked here must hold before the channel dimensions are read below.
  const OperatorReader::ConvolutionInputs inputs = r.convolution_inputs();
  const Tensor& input = r.tensor(inputs.input);
  const Tensor& weights = r.tensor(inputs.filter);
  const auto* o = r.options<tflite::DepthwiseConv2DOptions>("depthwise convolution options", true);
  operation.kind = OpKind::DepthwiseConv2D;
  r.read_window_options(*o, operation);
  // The multiplier is at least 1, so the output has no fewer channels than the input, and build
  // can use it as the outputs per group.
  operation.depth_multiplier = r.positive(o->depth_multiplier(), "a depth multiplier of");
  const size_t out_channels = input.shape[3] * operation.depth_multiplier;
  // All the filters lie side by side in the last dimension: 24 input channels with a multiplier of
  // 2 need a filter of shape [1, h, w, 48].
  if (weights.shape[0] != 1 || weights.shape[3] != out_channels)
    r.fail("has a depthwise filter of shape " + shape_text(weights.shape) + " for " + std::to_string(input.shape[3]) +
           " input channels");
  r.finish_convolution(inputs, out_channels, operation);
  return true;
}

void cost(const Operation& operation, const std::vector<Tensor>& tensors, OperationCost& cost) {
  const Tensor& output = tensors[operation.output];
  const uint64_t taps = saturating_times(operation.filter_h, operation.filter_w);
  // Unlike in a full convolution, the input channels are no factor, as each output value reads a
  // single one: a 3 × 3 filter with a [1, 64, 64, 24] output costs 98,304 × 9 = 884,736.
  cost.macs = saturating_times(saturating_elements(output), taps);
  cost.window_taps = saturating_times(saturating_pixels(output), taps);
  // The channels are passed as groups of one input each. For 24 channels and 9 taps, a multiplier
  // of 1 packs 32 × 10 = 320 floats, or 1,408 bytes with alignment; a multiplier of 2 falls into
  // the matrix layout, 24 × 32 × 37 = 28,416 floats.
  cost.weight_bytes = packed_convolution_bytes(channels_of(tensors[operation.inputs[0]]), 1, operation.depth_multiplier,
                                               taps, operation.stride_h == 1 && operation.stride_w == 1);
}

// A convolution of one group per input channel, the filter in TensorFlow's depthwise layout.
void build(OperatorBuilder& b, const Operation& op) {
  const auto [low, high] = clamp_range(op.activation);
  const Tensor& input = b.tensor(op.inputs[0]);
  // Groups, inputs per group and outputs per group multiply out to the channel counts that read
  // checked: 24 groups of 1 input and 2 outputs give 48 output channels. The depthwise flag must
  // stay, as it tells XNNPACK that the filter's first dimension is 1 and its last holds all
  // outputs.
  const ConvolutionParams params{op.filter_h,
                                 op.filter_w,
                                 op.stride_h,
                                 op.stride_w,
                                 op.dilation_h,
                                 op.dilation_w,
                                 static_cast<uint32_t>(input.shape[3]),
                                 1,
                                 op.depth_multiplier,
                                 b.constant(op.inputs[1]),
                                 b.constant(op.inputs[2]),
                                 low,
                                 high,
                                 padding_flags(op.padding) | XNN_FLAG_DEPTHWISE_CONVOLUTION};
  add_convolution(b, op, params, input.shape, b.storage(op.inputs[0]), b.storage(op.output));
}

}  // namespace

const OperatorUnit operators::kDepthwiseConv2D{static_cast<int32_t>(tflite::BuiltinOperator::DEPTHWISE_CONV_2D),
                                               "DEPTHWISE_CONV_2D",
                                               true,
                                               OpKind::DepthwiseConv2D,
                                               read,
                                               cost,
                                               build,
                                               kReadsStrided | kWritesStrided | kTakesClamp};

}  // namespace face_detector
