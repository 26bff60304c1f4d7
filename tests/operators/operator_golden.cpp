/*
 * Runs a small model graph twice, once through plain reference code and once through
 * fd::Inference, and compares the outputs bit for bit. A test's callback builds the graph with
 * GraphMaker; Evaluation then walks the operations in order and looks up each kind in a registry
 * that the operator tests fill during static initialization. The reference functions read and
 * write one value vector per tensor, and those that slide a window share windows(). The same graph
 * and input then go to the inference.
 */
#include "operator_golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "inference.h"
#include "model_shape.h"

namespace operator_golden {
namespace {

// A function-local static is built on first use, so registrations from other files' initializers
// work in whatever order they run.
std::map<fd::OpKind, Reference>& references() {
  static std::map<fd::OpKind, Reference> registered;
  return registered;
}

// TFLite's SAME padding: the smaller half before, the rest after.
size_t pad_before(size_t in, size_t out, size_t stride, size_t window, fd::Padding padding) {
  if (padding == fd::Padding::Valid) return 0;
  // Signed arithmetic lets the total go negative before it is cut to 0: 128 rows to 4 with stride
  // 32 and window 3 give 99 - 128 = -29.
  const long total = std::max(0L, static_cast<long>((out - 1) * stride + window) - static_cast<long>(in));
  return static_cast<size_t>(total / 2);
}

// Values in [-1, 1] on a grid of 1/64, from a fixed seed: exact in any sum above.
std::vector<float> test_input() {
  std::vector<float> input(static_cast<size_t>(fd::kTensorSize) * fd::kTensorSize * fd::kTensorChannels);
  std::mt19937 random(20221);
  // The generator is reduced by hand because the standard fixes mt19937's sequence but not that of
  // its distributions. The cast to int comes before the subtraction, which would otherwise wrap.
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
  // got must hold at least expected.size() values; returning that size means no difference.
  for (size_t i = 0; i < expected.size(); ++i)
    if (bits_of(got[i]) != bits_of(expected[i])) return i;
  return expected.size();
}

}  // namespace

size_t count_of(const Shape& shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

// The input becomes tensor 0, which is why tests pass 0 as the input index.
GraphMaker::GraphMaker() { graph_.input = tensor({1, fd::kTensorSize, fd::kTensorSize, fd::kTensorChannels}); }

int GraphMaker::tensor(const Shape& shape) {
  fd::Tensor t;
  t.name = "t" + std::to_string(graph_.tensors.size());
  t.shape = shape;
  graph_.tensors.push_back(t);
  return static_cast<int>(graph_.tensors.size() - 1);
}

// value receives the flat index, with the last axis varying fastest.
int GraphMaker::constant(const Shape& shape, const std::function<float(size_t)>& value) {
  const int index = tensor(shape);
  auto data = std::make_shared<std::vector<float>>(count_of(shape));
  for (size_t i = 0; i < data->size(); ++i) (*data)[i] = value(i);
  graph_.tensors[static_cast<size_t>(index)].is_constant = true;
  graph_.tensors[static_cast<size_t>(index)].data = data;
  return index;
}

// Operations are stored in call order, which is also the order of evaluation, so an operation's
// inputs must be made before it.
int GraphMaker::op(fd::Operation operation, const Shape& out_shape) {
  operation.output = tensor(out_shape);
  graph_.operations.push_back(operation);
  return operation.output;
}

int GraphMaker::picking_conv(int in, size_t out_channels, uint32_t stride, const std::function<float(size_t)>& weight,
                             fd::Activation activation) {
  const Shape in_shape = shape(in);  // a copy: adding tensors moves them
  const size_t in_channels = in_shape[3];
  // Each output channel k takes one input channel, k % in_channels. With 3 input channels, i = 17
  // is k = 5, c = 2 and gets weight(5); i = 15 and 16 get 0.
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
  // Rounds up, as a 1 x 1 window does under either padding: (128 + 15) / 16 = 8.
  const size_t h = (in_shape[1] + stride - 1) / stride, w = (in_shape[2] + stride - 1) / stride;
  return op(conv, {1, h, w, out_channels});
}

int GraphMaker::reshape(int in, const Shape& shape) {
  fd::Operation r;
  r.kind = fd::OpKind::Reshape;
  r.inputs = {in};
  return op(r, shape);
}

// 8 x 8 positions of 14 channels give the 896 scores. Any classificators set earlier are replaced.
void GraphMaker::default_classificators() {
  graph_.classificators =
      reshape(picking_conv(graph_.input, 14, 16, [](size_t k) { return 0.25f * static_cast<float>(k + 1); }),
              {1, static_cast<size_t>(fd::kAnchorCount), 1});
}

Evaluation::Evaluation(const fd::ModelGraph& graph, const std::vector<float>& input)
    : graph_(graph), values_(graph.tensors.size()) {
  // values_ has its full size from the start, so references to input vectors stay valid while a
  // result is filled.
  values_[static_cast<size_t>(graph.input)] = input;
  for (size_t i = 0; i < graph.tensors.size(); ++i)
    if (graph.tensors[i].is_constant) values_[i] = *graph.tensors[i].data;
  for (const fd::Operation& op : graph.operations) {
    const auto found = references().find(op.kind);
    if (found == references().end()) {
      ADD_FAILURE() << "no plain evaluation of operation kind " << static_cast<int>(op.kind);
      // The test is already marked failed; the output's vector stays empty.
      continue;
    }
    found->second(*this, op);
  }
}

void Evaluation::windows(const fd::Operation& op, size_t window_h, size_t window_w,
                         const std::function<float(size_t, const Taps&)>& reduce) {
  const Shape& in = shape(op.inputs[0]);
  const Shape& out = shape(op.output);
  const size_t top = pad_before(in[1], out[1], op.stride_h, window_h, op.padding);
  const size_t left = pad_before(in[2], out[2], op.stride_w, window_w, op.padding);
  std::vector<float>& values = result(op);
  values.assign(count_of(out), 0.0f);
  for (size_t y = 0; y < out[1]; ++y)
    for (size_t x = 0; x < out[2]; ++x)
      for (size_t c = 0; c < out[3]; ++c) {
        Taps taps;
        for (size_t ky = 0; ky < window_h; ++ky)
          for (size_t kx = 0; kx < window_w; ++kx) {
            // Signed, since padding puts taps before the input: with top = 1, row 0 and ky = 0
            // give -1, which is skipped.
            const long iy = static_cast<long>(y * op.stride_h + ky) - static_cast<long>(top);
            const long ix = static_cast<long>(x * op.stride_w + kx) - static_cast<long>(left);
            if (iy < 0 || ix < 0 || iy >= static_cast<long>(in[1]) || ix >= static_cast<long>(in[2])) continue;
            // The offset points at channel 0 of the input pixel; reduce adds the channel itself.
            taps.emplace_back((static_cast<size_t>(iy) * in[2] + static_cast<size_t>(ix)) * in[3], ky * window_w + kx);
          }
        values[(y * out[2] + x) * out[3] + c] = clamp(reduce(c, taps), op.activation);
      }
}

float clamp(float v, fd::Activation activation) {
  switch (activation) {
    case fd::Activation::Relu: return std::max(v, 0.0f);
    case fd::Activation::Relu6: return std::min(std::max(v, 0.0f), 6.0f);
    case fd::Activation::ReluN1To1: return std::min(std::max(v, -1.0f), 1.0f);
    case fd::Activation::None: break;
  }
  return v;
}

// emplace keeps the first entry: registering a kind again changes nothing and returns false.
bool register_reference(fd::OpKind kind, Reference reference) { return references().emplace(kind, reference).second; }

// Runs from 0.125 to 1.125 and is never 0, so a picked channel always shows; it repeats every 9
// channels.
float ramp(size_t k) { return 0.125f * static_cast<float>(k % 9 + 1); }

const Shape kRegressorShape = {1, static_cast<size_t>(fd::kAnchorCount), static_cast<size_t>(fd::kValuesPerAnchor)};

void expect_plain_bits(const std::function<void(GraphMaker&)>& build) {
  const std::vector<float> input = test_input();
  GraphMaker maker;
  build(maker);
  maker.default_classificators();
  const Evaluation expected(maker.graph(), input);

  fd::Inference inference(maker.graph());
  std::copy(input.begin(), input.end(), inference.input());
  inference.run();

  const std::vector<float>& regressors = expected.value(maker.graph().regressors);
  // Stops here on a wrong size, because the comparison and the count below index by it.
  ASSERT_EQ(regressors.size(), static_cast<size_t>(fd::kAnchorCount) * fd::kValuesPerAnchor);
  const size_t at = first_difference(inference.regressors(), regressors);
  // The streamed message is evaluated only on failure, so at is then a valid index.
  EXPECT_EQ(at, regressors.size()) << "first difference at " << at << ": " << inference.regressors()[at] << " where "
                                   << regressors[at] << " was expected";
  const std::vector<float>& scores = expected.value(maker.graph().classificators);
  EXPECT_EQ(first_difference(inference.classificators(), scores), scores.size());
  // Not all zeros or all one value: the case shows what its operator does.
  EXPECT_GT(std::count_if(regressors.begin(), regressors.end(), [&](float v) { return v != regressors[0]; }), 100);
}

}  // namespace operator_golden
