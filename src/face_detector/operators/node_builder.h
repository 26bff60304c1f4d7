#pragma once

#include <xnnpack.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "model_graph.h"

namespace face_detector {

// What an operator unit needs to add its operation to the XNNPACK subgraph
// (inference.cpp builds the subgraph and defines its external values).
class NodeBuilder {
 public:
  NodeBuilder(const ModelGraph& graph, xnn_subgraph_t subgraph) : graph_(graph), subgraph_(subgraph) {}

  const ModelGraph& graph() const { return graph_; }
  const Tensor& tensor(int index) const { return graph_.tensors[static_cast<size_t>(index)]; }
  xnn_subgraph_t subgraph() const { return subgraph_; }

  // The subgraph's value of a tensor, defined on first use.
  uint32_t value(int tensor);
  // Defines a tensor as a value of the subgraph with these flags.
  uint32_t define(int tensor, uint32_t external_id, uint32_t flags);

  // Fails with ModelLoadError unless XNNPACK took what was asked of it.
  void check(xnn_status status, const std::string& what) const;
  // check() for the node of `operation`.
  void check_node(xnn_status status, const Operation& operation) const;
  [[noreturn]] void fail(const std::string& why) const;

 private:
  const ModelGraph& graph_;
  xnn_subgraph_t subgraph_;
  std::map<int, uint32_t> ids_;
};

// The output range of a fused activation, as XNNPACK clamps it.
inline std::pair<float, float> clamp_range(Activation activation) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  switch (activation) {
    case Activation::Relu: return {0.0f, kInfinity};
    case Activation::ReluN1To1: return {-1.0f, 1.0f};
    case Activation::Relu6: return {0.0f, 6.0f};
    case Activation::None: break;
  }
  return {-kInfinity, kInfinity};
}

// XNNPACK's flag for TensorFlow's SAME padding, or none for VALID.
inline uint32_t padding_flags(Padding padding) {
  return padding == Padding::Same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
}

}  // namespace face_detector
