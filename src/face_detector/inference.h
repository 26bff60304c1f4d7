#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model_graph.h"

struct xnn_runtime;

namespace face_detector {

// The face network on XNNPACK's subgraph runtime, on the calling thread only
// (no thread pool). Input and output buffers stay at fixed addresses, so each
// inference is a single invoke.
class Inference {
 public:
  // Takes the checked graph; its constants must outlive the runtime, so the
  // graph is kept. Throws ModelLoadError when XNNPACK refuses it.
  explicit Inference(ModelGraph graph);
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

 private:
  ModelGraph graph_;
  std::vector<float> input_;
  std::vector<float> regressors_;
  std::vector<float> classificators_;
  xnn_runtime* runtime_ = nullptr;
};

}  // namespace face_detector
