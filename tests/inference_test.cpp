// The inference engine one operator at a time: small graphs around each kind
// of operation the face model uses, run on XNNPACK and compared bit for bit
// with a plain evaluation of the same graph. Every convolution has one
// non-zero tap per output, so both sides compute the same single rounding and
// any difference is a fault in how the graph was handed to the library
// (layout, padding side, window, clamp, the place of an output's parts).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inference.h"
#include "model_graph.h"
#include "model_shape.h"

namespace fd = face_detector;

namespace {

using Shape = std::vector<size_t>;

// The product of the dimensions: an empty shape counts 1, and any zero dimension makes the count
// 0.
size_t count_of(const Shape& shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// A graph built by hand: tensor 0 is the input, as the engine expects.
class GraphMaker {
 public:
  // The input is made in the constructor so that it takes index 0; the cases below pass a literal
  // 0 to picking_conv to read it.
  GraphMaker() { graph_.input = tensor({1, fd::kTensorSize, fd::kTensorSize, fd::kTensorChannels}); }

  // Returns the index of the new tensor, which stays good while the graph grows. A reference into
  // graph_.tensors does not, since push_back may move the elements.
  int tensor(const Shape& shape) {
    fd::Tensor t;
    t.name = "t" + std::to_string(graph_.tensors.size());
    t.shape = shape;
    graph_.tensors.push_back(t);
    return static_cast<int>(graph_.tensors.size() - 1);
  }
  // `value` is given the flat index into the data, with the last dimension running fastest, so a
  // caller works out the channel or the tap from it by division and remainder.
  int constant(const Shape& shape, const std::function<float(size_t)>& value) {
    const int index = tensor(shape);
    auto data = std::make_shared<std::vector<float>>(count_of(shape));
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = value(i);
    graph_.tensors[index].is_constant = true;
    graph_.tensors[index].data = data;
    return index;
  }
  // Takes the operation by value, gives it a fresh output tensor and appends it. PlainEvaluator
  // runs operations in the order they were appended, so an operation's inputs must be built before
  // it.
  int op(fd::Operation operation, const Shape& out_shape) {
    operation.output = tensor(out_shape);
    graph_.operations.push_back(operation);
    return operation.output;
  }

  // A 1 × 1 convolution of `stride` whose output channel k reads only input
  // channel k % in_channels, times weight(k): an exact copy, scaled.
  int picking_conv(int in, size_t out_channels, uint32_t stride, const std::function<float(size_t)>& weight,
                   fd::Activation activation = fd::Activation::None) {
    const Shape in_shape = graph_.tensors[in].shape;  // a copy: adding tensors moves them
    const size_t in_channels = in_shape[3];
    // The filter is laid out [out, 1, 1, in], so i = k * in_channels + c. With three input
    // channels, i = 13 is k = 4, c = 1; since 4 % 3 = 1, this is output 4's one non-zero weight,
    // weight(4).
    const int filter = constant({out_channels, 1, 1, in_channels}, [&](size_t i) {
      const size_t k = i / in_channels, c = i % in_channels;
      return c == k % in_channels ? weight(k) : 0.0f;
    });
    const int bias = constant({out_channels}, [](size_t) { return 0.0f; });
    fd::Operation conv;
    conv.kind = fd::OpKind::Conv2D;
    conv.inputs = {in, filter, bias};
    conv.stride_h = conv.stride_w = stride;
    conv.activation = activation;
    // The size is divided by the stride and rounded up: 128 at stride 16 gives (128 + 15) / 16 =
    // 8. The padding mode is left at its default because it makes no difference to a 1 × 1 window:
    // the last one starts at 7 * 16 = 112, inside the input, so pad_before is 0 either way.
    const size_t h = (in_shape[1] + stride - 1) / stride, w = (in_shape[2] + stride - 1) / stride;
    return op(conv, {1, h, w, out_channels});
  }
  // Only the shape changes, so `shape` must hold as many values as the tensor `in`.
  int reshape(int in, const Shape& shape) {
    fd::Operation r;
    r.kind = fd::OpKind::Reshape;
    r.inputs = {in};
    return op(r, shape);
  }

  // The scores: 14 channels of the input at stride 16, as the face model's head.
  void default_classificators() {
    // At stride 16 the convolution gives 8 × 8 × 14 = 896 values, one score per anchor. The
    // weights run from 0.25 to 3.5 and differ for each channel, so mixed-up channels show in the
    // scores.
    graph_.classificators =
        reshape(picking_conv(graph_.input, 14, 16, [](size_t k) { return 0.25f * static_cast<float>(k + 1); }),
                {1, static_cast<size_t>(fd::kAnchorCount), 1});
  }
  void set_regressors(int tensor) { graph_.regressors = tensor; }

  const fd::ModelGraph& graph() const { return graph_; }

 private:
  fd::ModelGraph graph_;
};

// A plain evaluation of the graph, in NHWC with TFLite's conventions.
class PlainEvaluator {
 public:
  // The whole graph is evaluated here, so value() can be read as soon as the object exists. The
  // input and the constants are stored first because the operations read them from values_ like
  // any other tensor.
  PlainEvaluator(const fd::ModelGraph& graph, const std::vector<float>& input)
      : graph_(graph), values_(graph.tensors.size()) {
    values_[graph.input] = input;
    for (size_t i = 0; i < graph.tensors.size(); ++i)
      if (graph.tensors[i].is_constant) values_[i] = *graph.tensors[i].data;
    for (const fd::Operation& op : graph.operations) run(op);
  }
  const std::vector<float>& value(int tensor) const { return values_[tensor]; }

 private:
  const Shape& shape(int tensor) const { return graph_.tensors[tensor].shape; }

  // TFLite's SAME padding: the smaller half before, the rest after.
  static size_t pad_before(size_t in, size_t out, size_t stride, size_t window, fd::Padding padding) {
    if (padding == fd::Padding::Valid) return 0;
    // Signed arithmetic, because the windows may need less than the input has. A side of 16 to 8
    // at stride 2 with a window of 3 needs 7 * 2 + 3 - 16 = 1, so 0 goes before and 1 after; a
    // side of 8 to 8 at stride 1 needs 2, so 1 goes before.
    const long total = std::max(0L, static_cast<long>((out - 1) * stride + window) - static_cast<long>(in));
    return static_cast<size_t>(total / 2);
  }

  // The value is the first argument of std::max, which returns its first argument on a tie, so a
  // -0 passes through Relu as -0. That counts here, because results are compared by their bits.
  static float clamp(float v, fd::Activation activation) {
    switch (activation) {
      case fd::Activation::Relu: return std::max(v, 0.0f);
      case fd::Activation::Relu6: return std::min(std::max(v, 0.0f), 6.0f);
      case fd::Activation::ReluN1To1: return std::min(std::max(v, -1.0f), 1.0f);
      case fd::Activation::None: break;
    }
    return v;
  }

  // Convolutions and pooling: for each output, the taps inside the input.
  template <typename Reduce>
  void windows(const fd::Operation& op, size_t window_h, size_t window_w, Reduce reduce) {
    // Calls `reduce` once per output value with the taps that fall inside the input. Padding is
    // therefore never a value: it adds nothing to a convolution's sum and cannot win a maximum.
    // The activation is applied once, to the reduced value.
    const Shape& in = shape(op.inputs[0]);
    const Shape& out = shape(op.output);
    const size_t top = pad_before(in[1], out[1], op.stride_h, window_h, op.padding);
    const size_t left = pad_before(in[2], out[2], op.stride_w, window_w, op.padding);
    std::vector<float>& result = values_[op.output];
    result.assign(count_of(out), 0.0f);
    for (size_t y = 0; y < out[1]; ++y)
      for (size_t x = 0; x < out[2]; ++x)
        for (size_t c = 0; c < out[3]; ++c) {
          std::vector<std::pair<size_t, size_t>> taps;  // (input offset without channel, tap index)
          for (size_t ky = 0; ky < window_h; ++ky)
            for (size_t kx = 0; kx < window_w; ++kx) {
              // Signed, because padding puts the first windows partly outside: with top = 1, y = 0
              // and ky = 0 give iy = -1, which is skipped below.
              const long iy = static_cast<long>(y * op.stride_h + ky) - static_cast<long>(top);
              const long ix = static_cast<long>(x * op.stride_w + kx) - static_cast<long>(left);
              if (iy < 0 || ix < 0 || iy >= static_cast<long>(in[1]) || ix >= static_cast<long>(in[2])) continue;
              // The offset points at channel 0 of the input position and the reducer adds its own
              // channel. The tap index counts places in the whole window, skipped ones included,
              // so it still finds the right weight at the edges.
              taps.emplace_back((static_cast<size_t>(iy) * in[2] + static_cast<size_t>(ix)) * in[3],
                                ky * window_w + kx);
            }
          // The batch dimension is left out of the index, which holds for a batch of 1.
          result[(y * out[2] + x) * out[3] + c] = clamp(reduce(c, taps), op.activation);
        }
  }

  void run(const fd::Operation& op) {
    // These references stay valid during the operation because values_ got its full size in the
    // constructor. GraphMaker::op gives each operation a new output tensor, so `result` is not one
    // of the inputs.
    const std::vector<float>& a = values_[op.inputs[0]];
    std::vector<float>& result = values_[op.output];
    switch (op.kind) {
      case fd::OpKind::Conv2D: {
        const Shape& filter = shape(op.inputs[1]);  // [out, h, w, in]
        const std::vector<float>& weights = values_[op.inputs[1]];
        const std::vector<float>& bias = values_[op.inputs[2]];
        windows(op, filter[1], filter[2], [&](size_t k, const auto& taps) {
          float sum = bias[k];
          for (const auto& [offset, tap] : taps)
            for (size_t c = 0; c < filter[3]; ++c) {
              // Follows the [out, h, w, in] layout: skip k whole filters, then `tap` window
              // places, then c input channels.
              const float w = weights[(k * filter[1] * filter[2] + tap) * filter[3] + c];
              // Zero weights are skipped so that only the non-zero tap enters the sum. If that tap
              // falls outside the input, the result is the bias alone.
              if (w != 0.0f) sum += a[offset + c] * w;
            }
          return sum;
        });
        break;
      }
      case fd::OpKind::DepthwiseConv2D: {
        const Shape& filter = shape(op.inputs[1]);  // [1, h, w, channels]
        const std::vector<float>& weights = values_[op.inputs[1]];
        const std::vector<float>& bias = values_[op.inputs[2]];
        windows(op, filter[1], filter[2], [&](size_t c, const auto& taps) {
          float sum = bias[c];
          for (const auto& [offset, tap] : taps) {
            // Output channel c reads input channel c alone, so the filter's last dimension selects
            // the weight and there is no loop over input channels.
            const float w = weights[tap * filter[3] + c];
            if (w != 0.0f) sum += a[offset + c] * w;
          }
          return sum;
        });
        break;
      }
      case fd::OpKind::MaxPool2D:
        windows(op, op.filter_h, op.filter_w, [&](size_t c, const auto& taps) {
          // Starting from minus infinity lets a window of negative values keep its largest one;
          // starting from 0 would give 0 there.
          float best = -std::numeric_limits<float>::infinity();
          for (const auto& tap : taps) best = std::max(best, a[tap.first + c]);
          return best;
        });
        break;
      case fd::OpKind::Add: {
        const std::vector<float>& b = values_[op.inputs[1]];
        // Element by element without broadcasting, so both inputs must have the same number of
        // values.
        result.resize(a.size());
        for (size_t i = 0; i < a.size(); ++i) result[i] = clamp(a[i] + b[i], op.activation);
        break;
      }
      case fd::OpKind::Relu:
        result.resize(a.size());
        for (size_t i = 0; i < a.size(); ++i) result[i] = std::max(a[i], 0.0f);
        break;
      case fd::OpKind::Pad: {
        const Shape& in = shape(op.inputs[0]);
        const Shape& out = shape(op.output);
        // Everything starts as zero and the input values are then copied to their places, so
        // whatever is not overwritten is the padding. pad_after is not read: the output's shape
        // already includes it.
        result.assign(count_of(out), 0.0f);
        for (size_t i = 0; i < a.size(); ++i) {
          size_t rest = i, offset = 0, stride = 1;
          std::vector<size_t> index(in.size());
          // Splits the flat index into coordinates, last dimension first; the next loop joins them
          // again using the output's dimensions. In {1, 8, 8, 3}, i = 28 is [0, 1, 1, 1]; in {1,
          // 8, 8, 224} without padding before, that lands at 1 + 224 + 1792 = 2017.
          for (size_t d = in.size(); d-- > 0;) {
            index[d] = rest % in[d];
            rest /= in[d];
          }
          for (size_t d = in.size(); d-- > 0;) {
            offset += (index[d] + op.pad_before[d]) * stride;
            stride *= out[d];
          }
          result[offset] = a[i];
        }
        break;
      }
      case fd::OpKind::Reshape: result = a; break;
      case fd::OpKind::Concatenation:  // along the outermost axis that is not 1: the parts one after another
        result.clear();
        for (int part : op.inputs) result.insert(result.end(), values_[part].begin(), values_[part].end());
        break;
    }
  }

  // A reference, not a copy, so the graph must outlive the evaluator.
  const fd::ModelGraph& graph_;
  // One vector per tensor, under the tensor's own index; an operation's output stays empty until
  // that operation has run.
  std::vector<std::vector<float>> values_;
};

// Values in [-1, 1] on a grid of 1/64, from a fixed seed: exact in any sum above.
std::vector<float> test_input() {
  std::vector<float> input(static_cast<size_t>(fd::kTensorSize) * fd::kTensorSize * fd::kTensorChannels);
  std::mt19937 random(20221);
  // The remainder is 0 to 128, so the value runs from -64/64 = -1 to 64/64 = 1. The cast to int
  // comes before the subtraction because an unsigned value below 64 would wrap. The C++ standard
  // fixes mt19937's sequence, so every platform tests the same input.
  for (float& v : input) v = static_cast<float>(static_cast<int>(random() % 129) - 64) / 64.0f;
  return input;
}

uint32_t bits_of(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The first value whose bits differ (bits, not values: -0 and 0 differ, a NaN equals its copy).
size_t first_difference(const float* got, const std::vector<float>& expected) {
  // `got` is a bare pointer and must have at least expected.size() values. A return value equal to
  // that size means no difference.
  for (size_t i = 0; i < expected.size(); ++i)
    if (bits_of(got[i]) != bits_of(expected[i])) return i;
  return expected.size();
}

struct OperatorCase {
  const char* what;
  std::function<void(GraphMaker&)> build;  // sets the regressors; the scores come from the default head
};

float ramp(size_t k) { return 0.125f * static_cast<float>(k % 9 + 1); }

constexpr size_t kRegressorChannels = 224;  // 8 × 8 × 224 = 896 × 16
const Shape kRegressorShape = {1, static_cast<size_t>(fd::kAnchorCount), static_cast<size_t>(fd::kValuesPerAnchor)};

// Each build must leave 896 × 16 values in the regressors, which is why the cases work towards 8 ×
// 8 × 224.
const OperatorCase kCases[] = {
    {"channel padding of a block's shortcut (zeros after the three channels)",
     [](GraphMaker& m) {
       const int x = m.picking_conv(0, 3, 16, ramp);
       fd::Operation pad;
       pad.kind = fd::OpKind::Pad;
       pad.inputs = {x};
       pad.pad_before = {0, 0, 0, 0};
       // 3 + 221 = 224 channels: the first three keep their values and channels 3 to 223 are zero.
       pad.pad_after = {0, 0, 0, kRegressorChannels - 3};
       m.set_regressors(m.reshape(m.op(pad, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"2 x 2 max pooling of stride 2, VALID",
     [](GraphMaker& m) {
       // Stride 8 leaves 16 × 16 positions, which the pooling halves to 8 × 8. The last window
       // starts at 14 and ends at 15, so VALID drops nothing.
       const int x = m.picking_conv(0, kRegressorChannels, 8, ramp);
       fd::Operation pool;
       pool.kind = fd::OpKind::MaxPool2D;
       pool.inputs = {x};
       pool.padding = fd::Padding::Valid;
       pool.filter_h = pool.filter_w = 2;
       pool.stride_h = pool.stride_w = 2;
       m.set_regressors(m.reshape(m.op(pool, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"3 x 3 max pooling of stride 1, SAME (the window crosses every edge)",
     [](GraphMaker& m) {
       const int x = m.picking_conv(0, kRegressorChannels, 16, ramp);
       fd::Operation pool;
       pool.kind = fd::OpKind::MaxPool2D;
       pool.inputs = {x};
       // An 8 × 8 input and output with a window of 3 need one row and column of padding on each
       // side; a corner window keeps 4 of its 9 taps.
       pool.padding = fd::Padding::Same;
       pool.filter_h = pool.filter_w = 3;
       m.set_regressors(m.reshape(m.op(pool, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"3 x 3 depthwise convolution of stride 2, SAME (one more row and column after than before)",
     [](GraphMaker& m) {
       const int x = m.picking_conv(0, kRegressorChannels, 8, ramp);
       // Only the bottom-right tap: each output shows the input one step past its window's start.
       const int filter = m.constant({1, 3, 3, kRegressorChannels},
                                     [](size_t i) { return i / kRegressorChannels == 8 ? 1.0f : 0.0f; });
       // Biases of 0, 0.5 and 1 in turn, so the last row and column, which hold nothing else,
       // still differ between channels.
       const int bias = m.constant({kRegressorChannels}, [](size_t c) { return 0.5f * static_cast<float>(c % 3); });
       fd::Operation dw;
       dw.kind = fd::OpKind::DepthwiseConv2D;
       dw.inputs = {x, filter, bias};
       dw.padding = fd::Padding::Same;
       dw.filter_h = dw.filter_w = 3;
       dw.stride_h = dw.stride_w = 2;
       m.set_regressors(m.reshape(m.op(dw, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"a convolution clamped by its fused Relu6",
     [](GraphMaker& m) {
       // The weights run from -12 to 12 in steps of 4, so inputs in [-1, 1] give products below 0,
       // between 0 and 6, and above 6: both limits of the clamp are met. k % 7 is cast to int
       // first because subtracting 3 from a small size_t would wrap.
       const int x = m.picking_conv(
           0, kRegressorChannels, 16, [](size_t k) { return 4.0f * static_cast<float>(static_cast<int>(k % 7) - 3); },
           fd::Activation::Relu6);
       m.set_regressors(m.reshape(x, kRegressorShape));
     }},
    {"an addition of two branches, with a fused Relu",
     [](GraphMaker& m) {
       const int a = m.picking_conv(0, kRegressorChannels, 16, ramp);
       // Both branches read the same input channel, so output k is the input times ramp(k) - 0.25
       // * (k % 5). For k = 4 that is 0.625 - 1 = -0.375, for k = 0 it is 0.125, so the Relu cuts
       // positive inputs in some channels and negative ones in others.
       const int b =
           m.picking_conv(0, kRegressorChannels, 16, [](size_t k) { return -0.25f * static_cast<float>(k % 5); });
       fd::Operation add;
       add.kind = fd::OpKind::Add;
       add.inputs = {a, b};
       add.activation = fd::Activation::Relu;
       m.set_regressors(m.reshape(m.op(add, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"a ReLU of its own",
     [](GraphMaker& m) {
       const int x = m.picking_conv(0, kRegressorChannels, 16, ramp);
       fd::Operation relu;
       relu.kind = fd::OpKind::Relu;
       relu.inputs = {x};
       m.set_regressors(m.reshape(m.op(relu, {1, 8, 8, kRegressorChannels}), kRegressorShape));
     }},
    {"an output concatenated from two heads (each written into its part)",
     [](GraphMaker& m) {
       // 8 × 8 × 112 = 7168 values = 448 × 16, half of the anchors from each head.
       const size_t half = kRegressorChannels / 2;
       const Shape part = {1, static_cast<size_t>(fd::kAnchorCount) / 2, static_cast<size_t>(fd::kValuesPerAnchor)};
       const int a = m.reshape(m.picking_conv(0, half, 16, ramp), part);
       // Negated and shifted by 4, so that the two parts cannot be mistaken for each other:
       // channel 0 is scaled by 0.125 in the first and by -0.625 in the second.
       const int b = m.reshape(m.picking_conv(0, half, 16, [](size_t k) { return -ramp(k + 4); }), part);
       fd::Operation concat;
       concat.kind = fd::OpKind::Concatenation;
       concat.inputs = {a, b};
       concat.axis = 1;
       m.set_regressors(m.op(concat, kRegressorShape));
     }},
};

TEST(Inference, EachOperatorGivesThePlainEvaluationsBits) {
  const std::vector<float> input = test_input();
  for (const OperatorCase& c : kCases) {
    SCOPED_TRACE(c.what);
    GraphMaker maker;
    c.build(maker);
    maker.default_classificators();
    const PlainEvaluator expected(maker.graph(), input);

    // Built only once both outputs are set, since the engine takes the finished graph.
    fd::Inference inference(maker.graph());
    std::copy(input.begin(), input.end(), inference.input());
    inference.run();

    const std::vector<float>& regressors = expected.value(maker.graph().regressors);
    // Checked before the comparison, because first_difference reads this many values through the
    // engine's pointer. A failed ASSERT leaves the whole test, so the remaining cases do not run.
    ASSERT_EQ(regressors.size(), static_cast<size_t>(fd::kAnchorCount) * fd::kValuesPerAnchor);
    const size_t at = first_difference(inference.regressors(), regressors);
    // The message is evaluated only on failure, when `at` is below the size, so indexing with it
    // stays in range.
    EXPECT_EQ(at, regressors.size()) << "first difference at " << at << ": " << inference.regressors()[at] << " where "
                                     << regressors[at] << " was expected";
    // The score head is the same in every case; comparing it too shows that the operator under
    // test leaves the graph's other output intact.
    const std::vector<float>& scores = expected.value(maker.graph().classificators);
    EXPECT_EQ(first_difference(inference.classificators(), scores), scores.size());
    // Not all zeros or all one value: the case shows what its operator does.
    EXPECT_GT(std::count_if(regressors.begin(), regressors.end(), [&](float v) { return v != regressors[0]; }), 100);
  }
}

}  // namespace
