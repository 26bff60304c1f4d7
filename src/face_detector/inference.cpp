/*
 * Compiles a model graph into a flat list of XNNPACK operators and runs that list on fixed
 * buffers. Plan decides which operations are needed and where each tensor lives; OperatorBuilder
 * then creates the operators and binds them to those addresses; Inference keeps the operators,
 * with zero-filling steps between them, and replays them in order on each run. The addresses are
 * bound once, so the input, output, arena and workspace buffers must keep their place for as long
 * as the operators exist. Problems with the graph surface during construction, as ModelLoadError,
 * and a failure while running is a plain Error.
 */
#include "inference.h"

#include <xnnpack.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include "face_detector/detector_error.h"
#include "model_shape.h"
#include "operators/operator_builder.h"
#include "operators/operator_table.h"

namespace face_detector {
namespace {

// The status is static, so a failed start is remembered: XNNPACK is initialised once per process,
// and each later call throws the same error without trying again.
void initialize_xnnpack() {
  static std::once_flag once;
  static xnn_status status = xnn_status_uninitialized;
  std::call_once(once, [] { status = xnn_initialize(/*allocator=*/nullptr); });
  if (status != xnn_status_success)
    throw Error("cannot start the XNNPACK inference engine (status " + std::to_string(status) +
                "); this processor may not be supported");
}

[[noreturn]] void fail(const std::string& why) { throw ModelLoadError(why); }

// Floats per arena share: a share starts on XNNPACK's alignment of 64 bytes.
constexpr size_t kShareAlignment = 16;

// This is also the distance in floats between pixels when a tensor has its storage to itself. A
// scalar, with no dimensions, counts as one channel.
size_t channels_of(const Tensor& tensor) { return tensor.shape.empty() ? 1 : tensor.shape.back(); }

// Where each tensor of the graph lives, and which operations run, in order.
//
// - The input and the outputs are the caller's buffers; heads that are
//   concatenated into an output are written straight into their place in it.
// - A tensor and its reshape share one storage.
// - A channel pad whose input's producer writes pixels at a stride, and whose
//   input's readers read them so, runs nothing: the producer writes into the
//   padded tensor, whose other channels are zeroed (ZeroFill) before it runs.
// - A RELU after an operator that clamps its own output is folded into it.
// - Everything else gets a share of one arena, reused once a tensor is dead.
class Plan {
 public:
  Plan(const ModelGraph& graph, float* input, float* regressors, float* classificators) : graph_(graph) {
    const size_t tensors = graph.tensors.size();
    group_.resize(tensors);
    // Each tensor starts as the root of its own storage group, and -1 in view_of_ means that it is
    // no view into a wider tensor.
    std::iota(group_.begin(), group_.end(), 0);
    view_of_.assign(tensors, -1);
    view_offset_.assign(tensors, 0);
    external_[graph.input] = input;
    std::vector<bool> placed(graph.operations.size(), false);
    place_output(graph.regressors, regressors, placed);
    place_output(graph.classificators, classificators, placed);
    // A concatenation never runs as an operator. Those that form an output were resolved by
    // place_output(), and any other has no implementation here.
    for (size_t i = 0; i < graph.operations.size(); ++i)
      if (graph.operations[i].kind == OpKind::Concatenation && !placed[i])
        fail("operator writing '" + graph.tensors[graph.operations[i].output].name +
             "' is a concatenation inside the network, which this engine does not run");
    for (const Operation& op : graph.operations)
      for (int read : op.inputs)
        if (read == graph.regressors || read == graph.classificators)
          fail("an operator reads the output '" + graph.tensors[read].name + "'");
    // The reader has held the whole graph to the budgets (model_budgets.h); what
    // runs here is that graph or less.
    keep_needed(placed);
    // The order matters. Folding counts readers, so unneeded operations must be gone first;
    // widening looks at storage groups, so reshapes must be joined before it; the arena needs the
    // final groups and views to work out lifetimes.
    fold_clamps();
    share_reshapes();
    widen_into_pads();
    place_in_arena();
  }

  const std::vector<Operation>& operations() const { return ops_; }
  bool runs(size_t op) const { return !elided_[op]; }
  const std::vector<Inference::ZeroFill>& fills_before(size_t op) const { return fills_[op]; }
  size_t arena_floats() const { return arena_floats_; }
  // Must be called before storage() is asked for a tensor in the arena. The arena can be allocated
  // only after planning, when its size is known.
  void set_arena(float* arena) { arena_ = arena; }

  Storage storage(int tensor) const {
    // A widened tensor is addressed inside its pad's output. With 24 channels and a pad of 4 on
    // either side, its data starts 4 floats in and its pixels lie 32 floats apart.
    if (view_of_[tensor] >= 0) {
      const Storage wide = storage(view_of_[tensor]);
      return {wide.data + view_offset_[tensor], wide.pixel_stride};
    }
    const int root = find(tensor);
    const auto external = external_.find(root);
    float* data = external != external_.end() ? external->second : arena_ + offset_.at(root);
    // The channel count comes from the tensor itself, not from the root: a reshape shares the
    // memory but may have another last dimension.
    return {data, channels_of(graph_.tensors[tensor])};
  }

 private:
  // Follows the links to the root of the storage group. External buffers and arena offsets are
  // looked up by that root.
  int find(int tensor) const {
    while (group_[tensor] != tensor) tensor = group_[tensor];
    return tensor;
  }

  void place_output(int output, float* buffer, std::vector<bool>& placed) {
    for (size_t i = 0; i < graph_.operations.size(); ++i) {
      const Operation& op = graph_.operations[i];
      if (op.output != output || op.kind != OpKind::Concatenation) continue;
      const std::vector<size_t>& shape = graph_.tensors[output].shape;
      // Heads can be written in place only if each is one unbroken block of the output, which
      // holds when the dimensions before the axis are all 1. Joining 1x2x3 and 1x4x3 along axis 1
      // puts them at floats 0 and 6; with a leading 2 their rows would interleave.
      for (size_t d = 0; d < op.axis; ++d)
        if (shape[d] != 1) fail("output '" + graph_.tensors[output].name + "' joins heads along an inner axis");
      size_t offset = 0;
      for (int part : op.inputs) {
        // A tensor has one address, so a head used twice, within one output or across both, cannot
        // be placed.
        if (external_.count(part)) fail("a tensor is written to two places of the outputs");
        external_[part] = buffer + offset;
        offset += graph_.tensors[part].element_count();
      }
      // Marks the join as done: its parts already land in the right place, so keep_needed() drops
      // it.
      placed[i] = true;
      return;
    }
    external_[output] = buffer;
  }

  // Operations whose results reach no output are left out: they would cost a
  // frame's time for nothing.
  void keep_needed(const std::vector<bool>& placed) {
    std::vector<bool> needed(graph_.tensors.size(), false), kept(graph_.operations.size(), false);
    // The heads of a joined output are in external_ as well, so they count as needed although
    // their concatenation is skipped.
    for (const auto& [tensor, buffer] : external_)
      if (tensor != graph_.input) needed[tensor] = true;
    // Walks backwards because the operations are in execution order: the readers of a tensor have
    // been seen before its producer is judged.
    for (size_t i = graph_.operations.size(); i-- > 0;) {
      const Operation& op = graph_.operations[i];
      if (placed[i] || !needed[op.output]) continue;
      kept[i] = true;
      for (int input : op.inputs) needed[input] = true;
    }
    for (size_t i = 0; i < graph_.operations.size(); ++i)
      if (kept[i]) ops_.push_back(graph_.operations[i]);
  }

  // Counts reads, not readers: an operation that takes the same tensor twice adds 2.
  std::vector<size_t> consumer_counts() const {
    std::vector<size_t> counts(graph_.tensors.size(), 0);
    for (const Operation& op : ops_)
      for (int input : op.inputs) ++counts[input];
    return counts;
  }

  // XNNPACK's own subgraph does the same: a clamp whose input only it reads
  // becomes the producer's output range. Clamping gives the same bits either way.
  void fold_clamps() {
    const std::vector<size_t> consumers = consumer_counts();
    std::map<int, size_t> producer;
    std::vector<Operation> folded;
    for (const Operation& op : ops_) {
      if (op.kind == OpKind::Relu) {
        const int in = op.inputs[0];
        const auto found = producer.find(in);
        // The unclamped values vanish when the clamp is folded, so nothing else may read them and
        // they must not be an output head.
        if (found != producer.end() && consumers[in] == 1 && !external_.count(in)) {
          Operation& before = folded[found->second];
          // ReluN1To1 is left out because a RELU after it gives [0, 1], which neither of the two
          // activations expresses. Without an activation the producer takes on Relu; one it
          // already has is kept.
          if ((operator_unit(before.kind).traits & kTakesClamp) && before.activation != Activation::ReluN1To1) {
            before.output = op.output;
            if (before.activation == Activation::None) before.activation = Activation::Relu;
            producer.erase(found);
            producer[op.output] = folded.size() - 1;
            continue;
          }
        }
      }
      producer[op.output] = folded.size();
      folded.push_back(op);
    }
    ops_ = std::move(folded);
    // Sized only now, because both are indexed by position in the folded list.
    elided_.assign(ops_.size(), false);
    fills_.assign(ops_.size(), {});
  }

  void share_reshapes() {
    for (const Operation& op : ops_) {
      if (!(operator_unit(op.kind).traits & kSameStorage)) continue;
      const int a = find(op.inputs[0]), b = find(op.output);
      if (a == b) continue;
      const bool a_external = external_.count(a) != 0, b_external = external_.count(b) != 0;
      if (a_external && b_external)
        fail("operator writing '" + graph_.tensors[op.output].name +
             "' reshapes one of the engine's buffers into another");
      // The external tensor has to stay the root, since storage() looks for a caller's buffer
      // under the root alone. Two external groups cannot be joined, as that would need a copy.
      if (b_external) {
        group_[a] = b;
      } else {
        group_[b] = a;
      }
    }
  }

  void widen_into_pads() {
    std::vector<int> producer(graph_.tensors.size(), -1);
    for (size_t i = 0; i < ops_.size(); ++i) producer[ops_[i].output] = static_cast<int>(i);
    for (size_t i = 0; i < ops_.size(); ++i) {
      const Operation& pad = ops_[i];
      if (pad.kind != OpKind::Pad) continue;
      const int narrow = pad.inputs[0], wide = pad.output;
      // The narrow tensor must be written by an operation, not be the graph input, a constant or
      // an output head. It must also share its storage with no reshape, whose reader would expect
      // the values without gaps.
      if (!channels_only(pad) || producer[narrow] < 0 || view_of_[narrow] >= 0 || external_.count(find(narrow)) ||
          !alone_in_its_group(narrow))
        continue;
      if (!(operator_unit(ops_[producer[narrow]].kind).traits & kWritesStrided)) continue;
      // The other readers will see the tensor with gaps between its pixels, so one that cannot
      // step over them rules the widening out.
      bool strided_readers = true;
      for (size_t j = 0; j < ops_.size(); ++j)
        if (j != i && std::count(ops_[j].inputs.begin(), ops_[j].inputs.end(), narrow) &&
            !(operator_unit(ops_[j].kind).traits & kReadsStrided))
          strided_readers = false;
      if (!strided_readers) continue;
      // From here storage() resolves the narrow tensor inside the pad's output, and the pad itself
      // no longer runs. The producer's index is kept so that plan_fills() can zero the padding
      // just before it.
      view_of_[narrow] = wide;
      view_offset_[narrow] = pad.pad_before[3];
      elided_[i] = true;
      widened_.push_back({narrow, static_cast<size_t>(producer[narrow])});
    }
  }

  // Accepts four-dimensional tensors whose first three dimensions get no padding, leaving only the
  // last, the channels.
  bool channels_only(const Operation& pad) const {
    if (graph_.tensors[pad.inputs[0]].shape.size() != 4) return false;
    for (size_t d = 0; d < 3; ++d)
      if (pad.pad_before[d] || pad.pad_after[d]) return false;
    return true;
  }

  bool alone_in_its_group(int tensor) const {
    for (size_t t = 0; t < graph_.tensors.size(); ++t)
      if (static_cast<int>(t) != tensor && find(static_cast<int>(t)) == find(tensor)) return false;
    return true;
  }

  // The storage group a tensor's values live in: a widened tensor's is its pad's.
  int group_of(int tensor) const { return find(view_of_[tensor] >= 0 ? view_of_[tensor] : tensor); }

  void place_in_arena() {
    // Times are positions in ops_. A group's span covers all its tensors, so memory shared through
    // a reshape or a widened pad stays reserved until the last reader of any of them.
    std::map<int, std::pair<size_t, size_t>> lifetime;  // group: first write, last read
    const auto use = [&](int tensor, size_t at) {
      const int g = group_of(tensor);
      if (external_.count(g) || graph_.tensors[tensor].is_constant) return;
      auto [it, fresh] = lifetime.emplace(g, std::make_pair(at, at));
      if (!fresh) {
        it->second.first = std::min(it->second.first, at);
        it->second.second = std::max(it->second.second, at);
      }
    };
    for (size_t i = 0; i < ops_.size(); ++i) {
      // A skipped pad touches no memory. Its output's span still starts early enough, because the
      // narrow tensor's producer counts as a use of the same group.
      if (elided_[i]) continue;
      for (int input : ops_[i].inputs) use(input, i);
      use(ops_[i].output, i);
    }
    // A group's tensors all hold its elements; a widened tensor's group is its pad's.
    std::vector<std::pair<size_t, int>> order;
    order.reserve(lifetime.size());
    for (const auto& [g, span] : lifetime) order.emplace_back(span.first, g);
    std::sort(order.begin(), order.end());
    struct Share {
      size_t offset, size, last;
    };
    std::vector<Share> live;
    for (const auto& [start, g] : order) {
      const size_t first = start;  // a lambda may not take a structured binding in C++17
      // The comparison is strict so that an operation's output never overlaps its inputs: a share
      // last read at step 3 is still held for a group first written at step 3, and is free from
      // step 4.
      live.erase(std::remove_if(live.begin(), live.end(), [first](const Share& s) { return s.last < first; }),
                 live.end());
      std::sort(live.begin(), live.end(), [](const Share& a, const Share& b) { return a.offset < b.offset; });
      // Rounded up to whole multiples of 16 floats, which keeps later offsets aligned: 100
      // elements take 112.
      const size_t size = (graph_.tensors[g].element_count() + kShareAlignment - 1) / kShareAlignment * kShareAlignment;
      // Takes the lowest gap that is large enough. With live shares at 0 to 112 and from 208 on, a
      // share of 96 does not fit at 0, moves to 112 and ends exactly at 208, so it goes there.
      size_t offset = 0;
      for (const Share& s : live) {
        if (offset + size <= s.offset) break;
        offset = std::max(offset, s.offset + s.size);
      }
      live.push_back({offset, size, lifetime[g].second});
      offset_[g] = offset;
      arena_floats_ = std::max(arena_floats_, offset + size);
    }
  }

 public:
  // The channels of each widened tensor's pad around it, zeroed before its producer runs.
  void plan_fills() {
    for (const auto& [narrow, producer] : widened_) {
      if (external_.count(group_of(narrow))) continue;  // an output buffer holds nothing else
      const Storage wide = storage(view_of_[narrow]);
      const Tensor& tensor = graph_.tensors[narrow];
      const size_t pixels = tensor.element_count() / tensor.shape[3];
      // For 24 channels at offset 4 in pixels of 32, this leaves 32 - 4 - 24 = 4 channels to zero
      // after them.
      const size_t before = view_offset_[narrow], after = wide.pixel_stride - before - tensor.shape[3];
      float* const first = wide.data;
      if (before) fills_[producer].push_back({first, pixels, wide.pixel_stride, before});
      if (after) fills_[producer].push_back({first + before + tensor.shape[3], pixels, wide.pixel_stride, after});
    }
  }

 private:
  const ModelGraph& graph_;
  std::vector<Operation> ops_;
  std::vector<bool> elided_;
  std::vector<std::vector<Inference::ZeroFill>> fills_;
  // Link towards the root of the storage group; a root points to itself.
  std::vector<int> group_;
  std::vector<int> view_of_;
  std::vector<size_t> view_offset_;
  std::vector<std::pair<int, size_t>> widened_;  // tensor, its producer
  std::map<int, float*> external_;
  // Arena offset in floats, by group root. Constants and external buffers get no entry.
  std::map<int, size_t> offset_;
  size_t arena_floats_ = 0;
  float* arena_ = nullptr;
};

}  // namespace

// Cleans up when building or setup throws. After a successful finish() the list is empty and the
// operators belong to the caller.
OperatorBuilder::~OperatorBuilder() {
  for (auto& [op, setup] : operators_)
    if (op) xnn_delete_operator(op);
}

void OperatorBuilder::fail(const std::string& why) const { throw ModelLoadError(why); }

void OperatorBuilder::check(xnn_status status, const Operation& operation) const {
  if (status != xnn_status_success)
    fail("XNNPACK could not run the operator writing '" + tensor(operation.output).name + "' (status " +
         std::to_string(status) + ")");
}

void OperatorBuilder::add(xnn_status status, xnn_operator_t op, const Operation& operation, Setup setup) {
  // The operator is stored before the status is checked, so from then on the destructor covers it
  // if a later step throws.
  if (status == xnn_status_success && op) operators_.emplace_back(op, std::move(setup));
  check(status, operation);
}

void OperatorBuilder::need_workspace(size_t size, size_t alignment) {
  // The operators run one after another and can share one workspace, so the largest request is
  // enough, not the sum. An alignment of 0 is taken as 1.
  workspace_size_ = std::max(workspace_size_, size);
  workspace_alignment_ = std::max<size_t>(workspace_alignment_, alignment ? alignment : 1);
}

float* OperatorBuilder::contiguous(int index) const {
  const Storage s = storage(index);
  // For operators that cannot step over gaps: the distance between pixels must equal the tensor's
  // own channel count, which fails for a tensor widened into a pad.
  if (s.pixel_stride != (tensor(index).shape.empty() ? 1 : tensor(index).shape.back()))
    fail("tensor '" + tensor(index).name + "' lies inside a wider one, where its reader cannot take it");
  return s.data;
}

const float* OperatorBuilder::constant(int index) const {
  const Tensor& t = tensor(index);
  if (!t.is_constant || !t.data) fail("constant tensor '" + t.name + "' has no float32 data");
  return t.data->data();
}

std::vector<xnn_operator_t> OperatorBuilder::finish(std::vector<char>& workspace, void*& aligned_workspace) {
  // The extra bytes leave room to move the start forward: for 100 bytes aligned to 64, 164 are
  // allocated and at most 63 skipped. The vector must not be resized afterwards, since the
  // operators keep the aligned pointer.
  workspace.assign(workspace_size_ + workspace_alignment_, 0);
  void* start = workspace.data();
  size_t space = workspace.size();
  aligned_workspace = std::align(workspace_alignment_, workspace_size_, start, space);
  std::vector<xnn_operator_t> ops;
  for (auto& [op, setup] : operators_) {
    if (setup) {
      // Setup waits until here because the workspace has its final size and address only once all
      // operators have been added.
      const xnn_status status = setup(op, aligned_workspace);
      if (status != xnn_status_success)
        fail("XNNPACK could not set up an operator (status " + std::to_string(status) + ")");
    }
    ops.push_back(op);
  }
  // Hands over ownership; without this the destructor would delete the operators just returned.
  operators_.clear();
  return ops;
}

Inference::Inference(const ModelGraph& graph)
    :  // XNNPACK may read (never write) a few bytes past the end of its input.
      input_(static_cast<size_t>(kTensorSize) * kTensorSize * kTensorChannels + XNN_EXTRA_BYTES / sizeof(float), 0.0f),
      regressors_(static_cast<size_t>(kAnchorCount) * kValuesPerAnchor, 0.0f),
      classificators_(kAnchorCount, 0.0f) {
  initialize_xnnpack();
  Plan plan(graph, input_.data(), regressors_.data(), classificators_.data());
  // The slack at the end is for XNNPACK's reads past a tensor that lies last in the arena. The
  // arena must be allocated and set before the fills and the operators take addresses from the
  // plan.
  arena_.assign(plan.arena_floats() + XNN_EXTRA_BYTES / sizeof(float), 0.0f);
  plan.set_arena(arena_.data());
  plan.plan_fills();
  OperatorBuilder builder(graph, [&plan](int tensor) { return plan.storage(tensor); });
  // One operation may build several XNNPACK operators, or none if it is a reshape or a skipped
  // pad. The counts let the flat list from finish() be matched to the operations again.
  std::vector<size_t> operators_of(plan.operations().size(), 0);
  for (size_t i = 0; i < plan.operations().size(); ++i) {
    if (!plan.runs(i)) continue;
    const Operation& op = plan.operations()[i];
    const OperatorUnit& unit = operator_unit(op.kind);
    if (unit.traits & kSameStorage) continue;
    if (!unit.build) fail("operator writing '" + graph.tensors[op.output].name + "' cannot run here");
    const size_t before = builder.size();
    unit.build(builder, op);
    operators_of[i] = builder.size() - before;
  }
  void* workspace = nullptr;
  const std::vector<xnn_operator_t> ops = builder.finish(workspace_, workspace);
  size_t next = 0;
  for (size_t i = 0; i < plan.operations().size(); ++i) {
    // A step without an operator is a fill. It goes before the operators of the same operation, so
    // the padding is zero before the values beside it are written.
    if (!plan.fills_before(i).empty()) steps_.push_back({nullptr, plan.fills_before(i)});
    for (size_t k = 0; k < operators_of[i]; ++k) steps_.push_back({ops[next++], {}});
  }
}

// The steps own the operators after finish(); fill steps hold null and are passed over.
Inference::~Inference() {
  for (const Step& step : steps_)
    if (step.op) xnn_delete_operator(step.op);
}

// The caller fills the input buffer first and reads the outputs afterwards. Without a thread pool
// the operators run on the calling thread.
void Inference::run() {
  for (const Step& step : steps_) {
    if (!step.op) {
      for (const ZeroFill& fill : step.fills)
        for (size_t p = 0; p < fill.pixels; ++p) std::fill_n(fill.data + p * fill.pixel_stride, fill.count, 0.0f);
      continue;
    }
    const xnn_status status = xnn_run_operator(step.op, /*threadpool=*/nullptr);
    if (status != xnn_status_success)
      throw Error("face detection inference failed (XNNPACK status " + std::to_string(status) + ")");
  }
}

}  // namespace face_detector
