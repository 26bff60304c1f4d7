// PAD (src/face_detector/operators/pad.cpp) against its plain evaluation.

#include <gtest/gtest.h>

#include "operator_golden.h"

namespace operator_golden {
namespace {

// Checks channel padding by building small graphs in which the padded tensor gets its contents in
// different ways, then comparing the engine's output bits with this plain copy into a zeroed
// tensor. The copy is registered for the Pad kind at start-up, so the shared comparison can call
// it when it meets a pad. The cases build their operations with two small helpers and end in a
// reshape to the regressor shape. Most of them add the padded tensor to another one first, so a
// misplaced channel changes the sum.
void evaluate(Evaluation& e, const fd::Operation& op) {
  const Shape& in = e.shape(op.inputs[0]);
  const Shape& out = e.shape(op.output);
  const std::vector<float>& a = e.value(op.inputs[0]);
  std::vector<float>& result = e.result(op);
  // The zeros are the padding: the loop below writes just the positions that come from the input.
  // pad_after is not read, because the room after the input follows from the output shape.
  result.assign(count_of(out), 0.0f);
  for (size_t i = 0; i < a.size(); ++i) {
    size_t rest = i, offset = 0, stride = 1;
    std::vector<size_t> index(in.size());
    for (size_t d = in.size(); d-- > 0;) {
      index[d] = rest % in[d];
      rest /= in[d];
    }
    // Flattens the shifted index with the output's strides. From {1, 8, 8, 3} to 224 channels with
    // 5 before, i = 4 is pixel 1, channel 1, and lands at (1 + 5) + 1 * 224 = 230.
    for (size_t d = in.size(); d-- > 0;) {
      offset += (index[d] + op.pad_before[d]) * stride;
      stride *= out[d];
    }
    result[offset] = a[i];
  }
}

[[maybe_unused]] const bool kRegistered = register_reference(fd::OpKind::Pad, evaluate);

// The shape given to op() must have before + after more channels than the input, as in 5 + 3 + 216
// = 224.
fd::Operation channel_pad(int in, size_t before, size_t after) {
  fd::Operation pad;
  pad.kind = fd::OpKind::Pad;
  pad.inputs = {in};
  pad.pad_before = {0, 0, 0, before};
  pad.pad_after = {0, 0, 0, after};
  return pad;
}

fd::Operation binary(fd::OpKind kind, std::vector<int> inputs) {
  fd::Operation op;
  op.kind = kind;
  op.inputs = std::move(inputs);
  return op;
}

const Shape kWide = {1, 8, 8, kRegressorChannels};

// A channel pad runs nothing where its input's producer can write straight
// into the padded tensor: each case is one way the engine may place it.
TEST(Pad, ChannelPadsGiveThePlainEvaluationsBitsWhereverTheyLie) {
  const struct {
    const char* what;
    std::function<void(GraphMaker&)> build;
  } cases[] = {
      {"a convolution's output widened into an output buffer (zeros after the three channels)",
       [](GraphMaker& m) {
         const int x = m.picking_conv(0, 3, 16, ramp);
         m.set_regressors(m.reshape(m.op(channel_pad(x, 0, kRegressorChannels - 3), kWide), kRegressorShape));
       }},
      {"zeros before and after, the padded tensor in an arena share that held a dead tensor",
       [](GraphMaker& m) {
         // The last reader of this tensor is the addition below, so its memory may be reused for
         // the padded one. Values left over in the zero channels would then change the final sum.
         const int dead = m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return -ramp(k); });
         const int doubled = m.op(binary(fd::OpKind::Add, {dead, dead}), kWide);
         const int x = m.picking_conv(0, 3, 16, ramp);
         const int padded = m.op(channel_pad(x, 5, kRegressorChannels - 8), kWide);
         const int sum = m.op(binary(fd::OpKind::Add, {padded, doubled}), kWide);
         m.set_regressors(m.reshape(sum, kRegressorShape));
       }},
      {"the model's block: a RELU after an addition, read by a depthwise convolution and widened",
       [](GraphMaker& m) {
         const size_t narrow = kRegressorChannels - 16;
         const Shape shape = {1, 8, 8, narrow};
         const int a = m.picking_conv(0, narrow, 16, [](size_t k) { return ramp(k) - 0.5f; });
         const int b = m.picking_conv(0, narrow, 16, [](size_t k) { return -0.25f * static_cast<float>(k % 5); });
         const int relu = m.op(binary(fd::OpKind::Relu, {m.op(binary(fd::OpKind::Add, {a, b}), shape)}), shape);
         // i / narrow is the tap's place in the 3 × 3 window, and 4 is the centre, so the
         // depthwise convolution copies its input.
         const int filter = m.constant({1, 3, 3, narrow}, [&](size_t i) { return i / narrow == 4 ? 1.0f : 0.0f; });
         const int bias = m.constant({narrow}, [](size_t) { return 0.0f; });
         fd::Operation dw = binary(fd::OpKind::DepthwiseConv2D, {relu, filter, bias});
         dw.filter_h = dw.filter_w = 3;
         const int branch = m.picking_conv(m.op(dw, shape), kRegressorChannels, 1, ramp);
         // relu has two readers. If it is written straight into this tensor, its pixels lie 224
         // floats apart and the depthwise convolution must step over the 16 padding channels.
         const int shortcut = m.op(channel_pad(relu, 0, 16), kWide);
         m.set_regressors(m.reshape(m.op(binary(fd::OpKind::Add, {shortcut, branch}), kWide), kRegressorShape));
       }},
      {"a max pooling widened, as before a block of stride 2",
       [](GraphMaker& m) {
         // Stride 8 gives 16 × 16, which the pooling halves to 8 × 8.
         const int x = m.picking_conv(0, kRegressorChannels - 32, 8, ramp);
         fd::Operation pool = binary(fd::OpKind::MaxPool2D, {x});
         pool.padding = fd::Padding::Valid;
         pool.filter_h = pool.filter_w = pool.stride_h = pool.stride_w = 2;
         const int pooled = m.op(pool, {1, 8, 8, kRegressorChannels - 32});
         const int padded = m.op(channel_pad(pooled, 0, 32), kWide);
         const int other = m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return 0.5f * ramp(k); });
         m.set_regressors(m.reshape(m.op(binary(fd::OpKind::Add, {padded, other}), kWide), kRegressorShape));
       }},
      {"a pad the engine copies: its input is also read by an addition, which takes no strides",
       [](GraphMaker& m) {
         const Shape shape = {1, 8, 8, kRegressorChannels - 4};
         const int x = m.picking_conv(0, kRegressorChannels - 4, 16, ramp);
         const int y = m.op(binary(fd::OpKind::Add, {x, x}), shape);
         const int padded = m.op(channel_pad(x, 0, 4), kWide);
         // Padding x behind and y in front shifts them apart: channels 0 to 3 of the sum hold x
         // alone, 220 to 223 y alone.
         const int wide_y = m.op(channel_pad(y, 4, 0), kWide);
         m.set_regressors(m.reshape(m.op(binary(fd::OpKind::Add, {padded, wide_y}), kWide), kRegressorShape));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_plain_bits(c.build);
  }
}

}  // namespace
}  // namespace operator_golden
