#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model_graph.h"

struct xnn_operator;

namespace face_detector {

// The face network as a sequence of XNNPACK operators, on the calling thread
// only (no thread pool). Every tensor has a fixed place (the input and output
// buffers, or a share of one arena planned by the tensors' lifetimes), so
// each operator is set up once and an inference only runs them in order.
class Inference {
 public:
  // Builds the operators from the checked graph. XNNPACK packs its own copy of
  // every filter and bias as it makes an operator, so the graph is not kept.
  // Throws ModelLoadError when XNNPACK refuses it.
  explicit Inference(const ModelGraph& graph);
  ~Inference();
  Inference(const Inference&) = delete;
  Inference& operator=(const Inference&) = delete;
  Inference(Inference&&) = delete;
  Inference& operator=(Inference&&) = delete;

  // [1,128,128,3] float32, NHWC, values in [-1, 1].
  float* input() { return input_.data(); }
  void run();
  // [896,16] box and keypoint offsets, and [896] raw scores.
  const float* regressors() const { return regressors_.data(); }
  const float* classificators() const { return classificators_.data(); }

  // Channels that a channel pad adds around a tensor its producer writes in
  // place: zeroed before that producer runs, as the arena's share of the
  // padded tensor may hold another tensor's values from earlier.
  struct ZeroFill {
    float* data;          // the first pixel's first channel to zero
    size_t pixels;        // how many pixels
    size_t pixel_stride;  // floats from one pixel to the next
    size_t count;         // channels zeroed in each
  };

 private:
  struct Step {
    xnn_operator* op = nullptr;  // or, when null, the fills
    std::vector<ZeroFill> fills;
  };

  std::vector<float> input_;
  std::vector<float> regressors_;
  std::vector<float> classificators_;
  std::vector<float> arena_;
  std::vector<char> workspace_;
  std::vector<Step> steps_;
};

}  // namespace face_detector
