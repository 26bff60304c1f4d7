#include "inference.h"

#include <xnnpack.h>

#include <mutex>
#include <utility>

#include "face_detector/detector_error.h"
#include "model_shape.h"
#include "operators/node_builder.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

void initialize_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(/*allocator=*/nullptr); });
  if (status != xnn_status_success)
    throw Error("cannot start the XNNPACK inference engine (status " + std::to_string(status) +
                "); this processor may not be supported");
}

class SubgraphBuilder {
 public:
  explicit SubgraphBuilder(const ModelGraph& graph) : graph_(graph) {}
  ~SubgraphBuilder() {
    if (subgraph_) xnn_delete_subgraph(subgraph_);
  }
  SubgraphBuilder(const SubgraphBuilder&) = delete;
  SubgraphBuilder& operator=(const SubgraphBuilder&) = delete;
  SubgraphBuilder(SubgraphBuilder&&) = delete;
  SubgraphBuilder& operator=(SubgraphBuilder&&) = delete;

  xnn_runtime_t build(float* input, float* regressors, float* classificators, std::vector<xnn_external_value>& io) {
    // Heads that are concatenated into an output are written straight into
    // their place in the output buffer; XNNPACK has no concatenation here.
    std::vector<std::pair<int, float*>> externals = {{graph_.input, input}};
    std::vector<bool> skipped(graph_.operations.size(), false);
    for (auto [output, buffer] : {std::pair<int, float*>{graph_.regressors, regressors},
                                  std::pair<int, float*>{graph_.classificators, classificators}})
      place_output(output, buffer, externals, skipped);
    for (size_t i = 0; i < graph_.operations.size(); ++i)
      if (graph_.operations[i].kind == OpKind::Concatenation && !skipped[i])
        fail("operator writing '" + graph_.tensors[graph_.operations[i].output].name +
             "' is a concatenation inside the network, which this engine does not run");
    for (const Operation& op : graph_.operations)
      for (int read : op.inputs)
        if (read == graph_.regressors || read == graph_.classificators)
          fail("an operator reads the output '" + graph_.tensors[read].name + "'");

    // The reader has held the whole graph to the budgets (model_budgets.h); what
    // is built here is that graph or less.
    skip_unused(externals, skipped);

    check(xnn_create_subgraph(static_cast<uint32_t>(externals.size()), 0, &subgraph_), "create the subgraph");
    NodeBuilder nodes(graph_, subgraph_);
    for (uint32_t id = 0; id < externals.size(); ++id) {
      const int tensor = externals[id].first;
      const uint32_t flags = id == 0 ? XNN_VALUE_FLAG_EXTERNAL_INPUT : XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
      nodes.define(tensor, id, flags);
      io.push_back({id, externals[id].second});
    }
    for (size_t i = 0; i < graph_.operations.size(); ++i) {
      if (skipped[i]) continue;
      const Operation& op = graph_.operations[i];
      const OperatorUnit& unit = operator_unit(op.kind);
      if (!unit.build) fail("operator writing '" + graph_.tensors[op.output].name + "' cannot run here");
      unit.build(nodes, op);
    }

    xnn_runtime_t runtime = nullptr;
    check(xnn_create_runtime_v2(subgraph_, /*threadpool=*/nullptr, 0, &runtime), "create the runtime");
    return runtime;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const { throw ModelLoadError(why); }
  void check(xnn_status status, const std::string& what) const {
    if (status != xnn_status_success) fail("XNNPACK could not " + what + " (status " + std::to_string(status) + ")");
  }

  // Operations whose results reach no output are left out: XNNPACK gives a
  // value that nothing reads no memory, and a node writing it would fail.
  void skip_unused(const std::vector<std::pair<int, float*>>& externals, std::vector<bool>& skipped) const {
    std::vector<bool> needed(graph_.tensors.size(), false);
    for (size_t i = 1; i < externals.size(); ++i) needed[externals[i].first] = true;
    for (size_t i = graph_.operations.size(); i-- > 0;) {
      const Operation& op = graph_.operations[i];
      if (skipped[i]) continue;
      if (!needed[op.output]) {
        skipped[i] = true;
        continue;
      }
      for (int input : op.inputs) needed[input] = true;
    }
  }

  void place_output(int output, float* buffer, std::vector<std::pair<int, float*>>& externals,
                    std::vector<bool>& skipped) {
    for (size_t i = 0; i < graph_.operations.size(); ++i) {
      const Operation& op = graph_.operations[i];
      if (op.output != output || op.kind != OpKind::Concatenation) continue;
      const std::vector<size_t>& shape = graph_.tensors[output].shape;
      for (size_t d = 0; d < op.axis; ++d)
        if (shape[d] != 1) fail("output '" + graph_.tensors[output].name + "' joins heads along an inner axis");
      size_t offset = 0;
      for (int part : op.inputs) {
        for (const auto& existing : externals)
          if (existing.first == part) fail("a tensor is written to two places of the outputs");
        externals.emplace_back(part, buffer + offset);
        offset += graph_.tensors[part].element_count();
      }
      skipped[i] = true;
      return;
    }
    externals.emplace_back(output, buffer);
  }

  const ModelGraph& graph_;
  xnn_subgraph_t subgraph_ = nullptr;
};

}  // namespace

uint32_t NodeBuilder::define(int tensor, uint32_t external_id, uint32_t flags) {
  const Tensor& t = graph_.tensors[static_cast<size_t>(tensor)];
  if (t.is_constant && !t.data) fail("constant tensor '" + t.name + "' has no float32 data");
  uint32_t id = XNN_INVALID_VALUE_ID;
  check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, t.shape.size(), t.shape.data(),
                                t.is_constant ? t.data->data() : nullptr, external_id, flags, &id),
        "define tensor '" + t.name + "'");
  ids_[tensor] = id;
  return id;
}

uint32_t NodeBuilder::value(int tensor) {
  auto found = ids_.find(tensor);
  if (found != ids_.end()) return found->second;
  return define(tensor, XNN_INVALID_VALUE_ID, 0);
}

void NodeBuilder::fail(const std::string& why) const { throw ModelLoadError(why); }

void NodeBuilder::check(xnn_status status, const std::string& what) const {
  if (status != xnn_status_success) fail("XNNPACK could not " + what + " (status " + std::to_string(status) + ")");
}

void NodeBuilder::check_node(xnn_status status, const Operation& operation) const {
  check(status, "run the operator writing '" + graph_.tensors[static_cast<size_t>(operation.output)].name + "'");
}

Inference::Inference(ModelGraph graph)
    : graph_(std::move(graph)),
      // XNNPACK may read (never write) a few bytes past the end of its input.
      input_(static_cast<size_t>(kTensorSize) * kTensorSize * kTensorChannels + XNN_EXTRA_BYTES / sizeof(float), 0.0f),
      regressors_(static_cast<size_t>(kAnchorCount) * kValuesPerAnchor, 0.0f),
      classificators_(kAnchorCount, 0.0f) {
  initialize_xnnpack();
  std::vector<xnn_external_value> io;
  runtime_ = SubgraphBuilder(graph_).build(input_.data(), regressors_.data(), classificators_.data(), io);
  const xnn_status status = xnn_setup_runtime(runtime_, io.size(), io.data());
  if (status != xnn_status_success) {
    xnn_delete_runtime(runtime_);
    throw ModelLoadError("XNNPACK could not set up the runtime (status " + std::to_string(status) + ")");
  }
}

Inference::~Inference() {
  if (runtime_) xnn_delete_runtime(runtime_);
}

void Inference::run() {
  const xnn_status status = xnn_invoke_runtime(runtime_);
  if (status != xnn_status_success)
    throw Error("face detection inference failed (XNNPACK status " + std::to_string(status) + ")");
}

}  // namespace face_detector
