#pragma once

// The inference engine one operator at a time: small graphs around each kind
// of operation the face model uses, run on XNNPACK and compared bit for bit
// with a plain evaluation of the same graph. Every convolution has one
// non-zero tap per output, so both sides compute the same single rounding and
// any difference is a fault in how the graph was handed to the library
// (layout, padding side, window, clamp, the place of an output's parts).
//
// Each operator's test file (<operator>_test.cpp, beside the others here, as
// the units are in src/face_detector/operators/) holds its plain evaluation,
// registered with register_reference, and its cases.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model_graph.h"

namespace operator_golden {

namespace fd = face_detector;
using Shape = std::vector<size_t>;

size_t count_of(const Shape& shape);

// A graph built by hand: tensor 0 is the input, as the engine expects.
class GraphMaker {
 public:
  GraphMaker();

  int tensor(const Shape& shape);
  int constant(const Shape& shape, const std::function<float(size_t)>& value);
  int op(fd::Operation operation, const Shape& out_shape);
  const Shape& shape(int tensor) const { return graph_.tensors[static_cast<size_t>(tensor)].shape; }

  // A 1 × 1 convolution of `stride` whose output channel k reads only input
  // channel k % in_channels, times weight(k): an exact copy, scaled.
  int picking_conv(int in, size_t out_channels, uint32_t stride, const std::function<float(size_t)>& weight,
                   fd::Activation activation = fd::Activation::None);
  int reshape(int in, const Shape& shape);

  // The scores: 14 channels of the input at stride 16, as the face model's head.
  void default_classificators();
  void set_regressors(int tensor) { graph_.regressors = tensor; }

  const fd::ModelGraph& graph() const { return graph_; }

 private:
  fd::ModelGraph graph_;
};

// The values of a graph's tensors as the plain evaluation computes them.
class Evaluation {
 public:
  Evaluation(const fd::ModelGraph& graph, const std::vector<float>& input);

  const Shape& shape(int tensor) const { return graph_.tensors[static_cast<size_t>(tensor)].shape; }
  const std::vector<float>& value(int tensor) const { return values_[static_cast<size_t>(tensor)]; }
  std::vector<float>& result(const fd::Operation& op) { return values_[static_cast<size_t>(op.output)]; }

  // Convolutions and pooling, with TFLite's SAME padding (the smaller half
  // before): for each output value at channel c, reduce(c, taps) over the
  // taps inside the input, each an (input offset without the channel, tap
  // index) pair, then the fused activation.
  using Taps = std::vector<std::pair<size_t, size_t>>;
  void windows(const fd::Operation& op, size_t window_h, size_t window_w,
               const std::function<float(size_t, const Taps&)>& reduce);

 private:
  const fd::ModelGraph& graph_;
  std::vector<std::vector<float>> values_;
};

float clamp(float v, fd::Activation activation);

// The plain evaluation of one kind of operation, registered by its test file.
using Reference = void (*)(Evaluation& evaluation, const fd::Operation& op);
bool register_reference(fd::OpKind kind, Reference reference);

float ramp(size_t k);

constexpr size_t kRegressorChannels = 224;  // 8 × 8 × 224 = 896 × 16
extern const Shape kRegressorShape;

// Builds the graph (`build` sets the regressors; the scores come from the
// default head), runs it on the engine and on the plain evaluation, and
// expects the same bits in both outputs, from a regressor output that shows
// what its operator does (not all one value).
void expect_plain_bits(const std::function<void(GraphMaker&)>& build);

}  // namespace operator_golden
