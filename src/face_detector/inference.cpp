/*
 * Translates a parsed model graph into an XNNPACK runtime and runs it on fixed buffers. The
 * Inference constructor starts the library, lets a short-lived SubgraphBuilder define tensors and
 * nodes, and then binds the input and output buffers to the runtime. The builder first decides
 * which tensors live in those caller-owned buffers, drops operations that feed no output, and only
 * then defines the rest. After that, run() is a bare invoke: the caller fills input() before it
 * and reads the two outputs after it.
 */
#include "inference.h"

#include <xnnpack.h>

#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "face_detector/detector_error.h"
#include "model_shape.h"

namespace face_detector {
namespace {

// Stands for "no bound" in the clamp limits given to XNNPACK.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Initialises the library once per process, even when detectors are created on several threads.
// The status is static as well, so a failed start is not retried and each later call throws the
// same Error. It is not a ModelLoadError, because the model file is not at fault.
void initialize_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(/*allocator=*/nullptr); });
  if (status != xnn_status_success)
    throw Error("cannot start the XNNPACK inference engine (status " + std::to_string(status) +
                "); this processor may not be supported");
}

// The lowest and highest value an operator may output. XNNPACK takes a fused activation as these
// two limits, so no extra node is needed for it.
std::pair<float, float> clamp_range(Activation activation) {
  switch (activation) {
    case Activation::Relu: return {0.0f, kInfinity};
    case Activation::ReluN1To1: return {-1.0f, 1.0f};
    case Activation::Relu6: return {0.0f, 6.0f};
    case Activation::None: break;
  }
  return {-kInfinity, kInfinity};
}

// Owns the subgraph while it is being built. Use one builder for one build(): a second call would
// overwrite subgraph_ and find stale ids in ids_.
class SubgraphBuilder {
 public:
  explicit SubgraphBuilder(const ModelGraph& graph) : graph_(graph) {}
  // Also runs when build() throws halfway, which frees the partly built subgraph.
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
    // Runs parallel to graph_.operations; true means that the operation gets no node.
    std::vector<bool> skipped(graph_.operations.size(), false);
    for (auto [output, buffer] : {std::pair<int, float*>{graph_.regressors, regressors},
                                  std::pair<int, float*>{graph_.classificators, classificators}})
      place_output(output, buffer, externals, skipped);
    // Tested before unused operations are dropped, so even a concatenation whose result nobody
    // needs refuses the model.
    for (size_t i = 0; i < graph_.operations.size(); ++i)
      if (graph_.operations[i].kind == OpKind::Concatenation && !skipped[i])
        fail("operator writing '" + graph_.tensors[graph_.operations[i].output].name +
             "' is a concatenation inside the network, which this engine does not run");
    // An output joined from heads is never written as a tensor of its own, so an operator reading
    // it would have no source.
    for (const Operation& op : graph_.operations)
      for (int read : op.inputs)
        if (read == graph_.regressors || read == graph_.classificators)
          fail("an operator reads the output '" + graph_.tensors[read].name + "'");

    // The reader has held the whole graph to the budgets (model_budgets.h); what
    // is built here is that graph or less.
    skip_unused(externals, skipped);

    // Reserves the ids 0 to externals.size() - 1 for the external tensors. The position in
    // externals is the id: 0 is the input, the rest are outputs.
    check(xnn_create_subgraph(static_cast<uint32_t>(externals.size()), 0, &subgraph_), "create the subgraph");
    // Externals are defined before any node, so that value() finds their ids later instead of
    // defining them again as internal tensors.
    for (uint32_t id = 0; id < externals.size(); ++id) {
      const int tensor = externals[id].first;
      const uint32_t flags = id == 0 ? XNN_VALUE_FLAG_EXTERNAL_INPUT : XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
      define(tensor, id, flags);
      io.push_back({id, externals[id].second});
    }
    // Nodes are added in the graph's order, which must place the writer of a tensor before its
    // readers.
    for (size_t i = 0; i < graph_.operations.size(); ++i)
      if (!skipped[i]) add_node(graph_.operations[i]);

    xnn_runtime_t runtime = nullptr;
    check(xnn_create_runtime_v2(subgraph_, /*threadpool=*/nullptr, 0, &runtime), "create the runtime");
    // The caller now owns the runtime and must still bind the buffers listed in io.
    return runtime;
  }

 private:
  // Throws ModelLoadError so that the creation code can add the model's name to the message.
  [[noreturn]] void fail(const std::string& why) const { throw ModelLoadError(why); }
  void check(xnn_status status, const std::string& what) const {
    if (status != xnn_status_success) fail("XNNPACK could not " + what + " (status " + std::to_string(status) + ")");
  }

  // Operations whose results reach no output are left out: XNNPACK gives a
  // value that nothing reads no memory, and a node writing it would fail.
  void skip_unused(const std::vector<std::pair<int, float*>>& externals, std::vector<bool>& skipped) const {
    std::vector<bool> needed(graph_.tensors.size(), false);
    // Starts at 1 because entry 0 is the network's input; the others are the tensors that must be
    // produced.
    for (size_t i = 1; i < externals.size(); ++i) needed[externals[i].first] = true;
    // Walking backwards meets each reader before the writer of its inputs, so one pass is enough.
    // Joined concatenations are already skipped, and their heads are marked through externals.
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

  // Adds the external tensors that fill one output buffer: the heads if a concatenation writes the
  // output, otherwise the output tensor itself.
  void place_output(int output, float* buffer, std::vector<std::pair<int, float*>>& externals,
                    std::vector<bool>& skipped) {
    for (size_t i = 0; i < graph_.operations.size(); ++i) {
      const Operation& op = graph_.operations[i];
      if (op.output != output || op.kind != OpKind::Concatenation) continue;
      const std::vector<size_t>& shape = graph_.tensors[output].shape;
      // Heads lie one after another in memory only if every dimension before the axis is 1.
      // Joining along axis 1 of [1,896,16] works; with [2,896,16] the heads would interleave.
      for (size_t d = 0; d < op.axis; ++d)
        if (shape[d] != 1) fail("output '" + graph_.tensors[output].name + "' joins heads along an inner axis");
      size_t offset = 0;
      for (int part : op.inputs) {
        // A tensor has one id and one buffer, so it cannot be joined twice, serve both outputs, or
        // be the network's input passed straight through.
        for (const auto& existing : externals)
          if (existing.first == part) fail("a tensor is written to two places of the outputs");
        externals.emplace_back(part, buffer + offset);
        // Counts floats, not bytes. After a head of shape [1,512,16] the next one starts at 512 ×
        // 16 = 8192.
        offset += graph_.tensors[part].element_count();
      }
      skipped[i] = true;
      return;
    }
    externals.emplace_back(output, buffer);
  }

  // Constants are handed over by pointer into graph_, which is why the graph has to stay alive and
  // unchanged. With XNN_INVALID_VALUE_ID as external_id, XNNPACK picks the id itself.
  uint32_t define(int tensor, uint32_t external_id, uint32_t flags) {
    const Tensor& t = graph_.tensors[tensor];
    if (t.is_constant && !t.data) fail("constant tensor '" + t.name + "' has no float32 data");
    uint32_t id = XNN_INVALID_VALUE_ID;
    check(xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, t.shape.size(), t.shape.data(),
                                  t.is_constant ? t.data->data() : nullptr, external_id, flags, &id),
          "define tensor '" + t.name + "'");
    ids_[tensor] = id;
    return id;
  }

  // Defines a tensor on first use and returns the same id from then on; this shared id is what
  // links a writer to its readers. A constant without float data is thus refused only once
  // something asks for it.
  uint32_t value(int tensor) {
    auto found = ids_.find(tensor);
    if (found != ids_.end()) return found->second;
    return define(tensor, XNN_INVALID_VALUE_ID, 0);
  }

  // XNNPACK of 2024 and later has one node for each kind of element-wise operator and marks the
  // older per-operator nodes deprecated (XNN_DEPRECATED, which the 2022 headers lack); the 2022
  // release has only those. Both compute the same.
  xnn_status define_add(float low, float high, uint32_t a, uint32_t b, uint32_t output) {
#ifdef XNN_DEPRECATED
    const xnn_binary_params params{low, high};
    return xnn_define_binary(subgraph_, xnn_binary_add, &params, a, b, output, 0);
#else
    return xnn_define_add2(subgraph_, low, high, a, b, output, 0);
#endif
  }

  xnn_status define_clamp(float low, float high, uint32_t input, uint32_t output) {
#ifdef XNN_DEPRECATED
    xnn_unary_params params;
    params.clamp.min = low;
    params.clamp.max = high;
    return xnn_define_unary(subgraph_, xnn_unary_clamp, &params, input, output, 0);
#else
    return xnn_define_clamp(subgraph_, low, high, input, output, 0);
#endif
  }

  // The value() calls inside one argument list may run in any order. That changes only which
  // internal ids are handed out, since each is looked up by tensor.
  void add_node(const Operation& op) {
    const auto [low, high] = clamp_range(op.activation);
    const std::string what = "run the operator writing '" + graph_.tensors[op.output].name + "'";
    // With this flag XNNPACK works out the padding, so the explicit paddings below stay 0. An
    // input side of 128 with a filter of 5 and stride 2 gives 64 outputs and needs 63 × 2 + 5 -
    // 128 = 3 padding pixels, 1 before and 2 after; without the flag it gives 62.
    const uint32_t same = op.padding == Padding::Same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
    switch (op.kind) {
      case OpKind::Conv2D: {
        const Tensor& input = graph_.tensors[op.inputs[0]];
        const Tensor& filter = graph_.tensors[op.inputs[1]];
        // The filter is laid out as outputs, height, width, inputs, so its first dimension is the
        // number of output channels. The third input, the bias, is required.
        check(xnn_define_convolution_2d(subgraph_, 0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w,
                                        op.dilation_h, op.dilation_w, /*groups=*/1, input.shape[3], filter.shape[0],
                                        low, high, value(op.inputs[0]), value(op.inputs[1]), value(op.inputs[2]),
                                        value(op.output), same),
              what);
        break;
      }
      case OpKind::DepthwiseConv2D: {
        const Tensor& input = graph_.tensors[op.inputs[0]];
        // Each input channel is filtered on its own and yields depth_multiplier output channels.
        check(xnn_define_depthwise_convolution_2d(subgraph_, 0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h,
                                                  op.stride_w, op.dilation_h, op.dilation_w, op.depth_multiplier,
                                                  input.shape[3], low, high, value(op.inputs[0]), value(op.inputs[1]),
                                                  value(op.inputs[2]), value(op.output), same),
              what);
        break;
      }
      case OpKind::Add:
        check(define_add(low, high, value(op.inputs[0]), value(op.inputs[1]), value(op.output)), what);
        break;
      case OpKind::Relu: check(define_clamp(0.0f, kInfinity, value(op.inputs[0]), value(op.output)), what); break;
      case OpKind::Pad:
        check(xnn_define_static_constant_pad(subgraph_, op.pad_before.data(), op.pad_after.data(), 0.0f,
                                             value(op.inputs[0]), value(op.output), 0),
              what);
        break;
      case OpKind::MaxPool2D:
        check(xnn_define_max_pooling_2d(subgraph_, 0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w, 1, 1,
                                        low, high, value(op.inputs[0]), value(op.output), same),
              what);
        break;
      case OpKind::Reshape: {
        const Tensor& output = graph_.tensors[op.output];
        // The target shape comes from the output tensor, not from an input of the operation.
        check(xnn_define_static_reshape(subgraph_, output.shape.size(), output.shape.data(), value(op.inputs[0]),
                                        value(op.output), 0),
              what);
        break;
      }
      // Not reached through build(), which has skipped or refused every concatenation by now.
      case OpKind::Concatenation: fail("a concatenation inside the network is not supported");
    }
  }

  const ModelGraph& graph_;
  xnn_subgraph_t subgraph_ = nullptr;
  std::map<int, uint32_t> ids_;
};

}  // namespace

// The buffers get their final size before the runtime is built, because their addresses are bound
// to it; resizing one later would leave XNNPACK with a dangling pointer. The input holds 128 × 128
// × 3 = 49,152 values plus the spare tail.
Inference::Inference(ModelGraph graph)
    : graph_(std::move(graph)),
      // XNNPACK may read (never write) a few bytes past the end of its input.
      input_(static_cast<size_t>(kTensorSize) * kTensorSize * kTensorChannels + XNN_EXTRA_BYTES / sizeof(float), 0.0f),
      regressors_(static_cast<size_t>(kAnchorCount) * kValuesPerAnchor, 0.0f),
      classificators_(kAnchorCount, 0.0f) {
  // Must come before any other XNNPACK call, which would fail on an uninitialised library.
  initialize_xnnpack();
  std::vector<xnn_external_value> io;
  // The temporary builder deletes its subgraph at the end of this statement; the runtime does not
  // need it any more.
  runtime_ = SubgraphBuilder(graph_).build(input_.data(), regressors_.data(), classificators_.data(), io);
  const xnn_status status = xnn_setup_runtime(runtime_, io.size(), io.data());
  if (status != xnn_status_success) {
    // A constructor that throws never gets its destructor run, so the runtime has to be freed
    // here.
    xnn_delete_runtime(runtime_);
    throw ModelLoadError("XNNPACK could not set up the runtime (status " + std::to_string(status) + ")");
  }
}

// The runtime goes first, while the weights and buffers it points to still exist; the members are
// destroyed after this body.
Inference::~Inference() {
  if (runtime_) xnn_delete_runtime(runtime_);
}

// Overwrites both output buffers from the current input. A failure here is a plain Error, since
// the model has already loaded.
void Inference::run() {
  const xnn_status status = xnn_invoke_runtime(runtime_);
  if (status != xnn_status_success)
    throw Error("face detection inference failed (XNNPACK status " + std::to_string(status) + ")");
}

}  // namespace face_detector
