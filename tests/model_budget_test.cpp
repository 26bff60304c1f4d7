// Model files that are well formed but cost too much: each is refused with
// the budget it breaks, quickly and before the memory it asks for is taken,
// while today's model stays well inside every budget.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include <flatbuffers/flatbuffers.h>

#include "child_process.h"
#include "temp_dir.h"
#include "face_detector/detector_error.h"
#include "inference.h"
#include "model_budgets.h"
#include "model_cost.h"
#include "model_reader.h"
#include "tflite_model_generated.h"

namespace fd = face_detector;
namespace t = face_detector::tflite;

namespace {

const std::string kModel = PD_MODEL_PATH;
const std::string kImages = PD_TEST_IMAGE_DIR;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

enum Code : int32_t { kConv2D = 3, kDepthwiseConv2D = 4, kDequantize = 6, kMaxPool2D = 17, kRelu = 19, kReshape = 22 };
enum Type : int8_t { kFloat32 = 0, kFloat16 = 1 };
enum PaddingCode : int8_t { kSame = 0, kValid = 1 };

// Writes a model file with FlatBufferBuilder against the engine's own schema:
// a valid face network (two 1×1 heads on the input, stride 16, reshaped into
// the outputs) plus whatever a case adds in front of it.
class ModelMaker {
 public:
  ModelMaker() { buffers_.push_back(t::CreateBuffer(b_)); }  // buffer 0: the format's empty sentinel

  uint32_t buffer(const void* bytes, size_t size) {
    b_.ForceVectorAlignment(size, 1, 16);
    const auto data = b_.CreateVector(static_cast<const uint8_t*>(bytes), size);
    buffers_.push_back(t::CreateBuffer(b_, data));
    return static_cast<uint32_t>(buffers_.size() - 1);
  }
  uint32_t zeros(size_t bytes) { return buffer(std::vector<uint8_t>(bytes, 0).data(), bytes); }

  int tensor(const std::vector<int32_t>& shape, uint32_t buffer = 0, int8_t type = kFloat32,
             const std::string& name = "") {
    const auto dims = b_.CreateVector(shape);
    const auto label = b_.CreateString(name.empty() ? "t" + std::to_string(tensors_.size()) : name);
    tensors_.push_back(t::CreateTensor(b_, dims, type, buffer, label));
    return static_cast<int>(tensors_.size() - 1);
  }
  // A float32 constant of zeros, with a buffer of its own.
  int constant(const std::vector<int32_t>& shape) {
    size_t count = 1;
    for (int32_t d : shape) count *= static_cast<size_t>(d);
    return tensor(shape, zeros(count * sizeof(float)));
  }
  int input() const { return 0; }

  int conv(int in, const std::vector<int32_t>& filter_shape, const std::vector<int32_t>& out_shape, int stride,
           int filter = -1) {
    if (filter < 0) filter = constant(filter_shape);
    const int bias = constant({filter_shape[0]});
    const int out = tensor(out_shape);
    op(kConv2D, {in, filter, bias}, out, t::BuiltinOptions::Conv2DOptions,
       t::CreateConv2DOptions(b_, kSame, stride, stride).Union());
    return out;
  }
  int max_pool(int in, int window, const std::vector<int32_t>& out_shape) {
    const int out = tensor(out_shape);
    op(kMaxPool2D, {in}, out, t::BuiltinOptions::Pool2DOptions,
       t::CreatePool2DOptions(b_, kSame, 1, 1, window, window).Union());
    return out;
  }
  int relu(int in, const std::vector<int32_t>& shape) {
    const int out = tensor(shape);
    op(kRelu, {in}, out);
    return out;
  }
  int dequantize(int in, const std::vector<int32_t>& shape) {
    const int out = tensor(shape);
    op(kDequantize, {in}, out);
    return out;
  }

  std::vector<uint8_t> finish() {
    const int regressors = heads(224, {1, 896, 16}, "regressors");
    const int classificators = heads(14, {1, 896, 1}, "classificators");
    std::vector<flatbuffers::Offset<t::OperatorCode>> codes;
    for (const auto& [code, index] : opcodes_) {
      codes.resize(std::max<size_t>(codes.size(), index + 1));
      codes[index] = t::CreateOperatorCode(b_, static_cast<int8_t>(code), 0, 1, code);
    }
    const auto subgraph = t::CreateSubGraph(b_, b_.CreateVector(tensors_), b_.CreateVector(std::vector<int32_t>{0}),
                                            b_.CreateVector(std::vector<int32_t>{regressors, classificators}),
                                            b_.CreateVector(operators_));
    const auto model = t::CreateModel(b_, 3, b_.CreateVector(codes), b_.CreateVector(std::vector{subgraph}), 0,
                                      b_.CreateVector(buffers_));
    t::FinishModelBuffer(b_, model);
    return std::vector<uint8_t>(b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize());
  }

 private:
  int heads(int32_t channels, const std::vector<int32_t>& shape, const std::string& name) {
    const int features = conv(input(), {channels, 1, 1, 3}, {1, 8, 8, channels}, 16);
    const int out = tensor(shape, 0, kFloat32, name);
    op(kReshape, {features}, out);
    return out;
  }

  void op(int32_t code, const std::vector<int32_t>& inputs, int output,
          t::BuiltinOptions type = t::BuiltinOptions::NONE, flatbuffers::Offset<void> options = 0) {
    const auto found = opcodes_.emplace(code, static_cast<uint32_t>(opcodes_.size())).first;
    operators_.push_back(t::CreateOperator(b_, found->second, b_.CreateVector(inputs),
                                           b_.CreateVector(std::vector<int32_t>{output}), type, options));
  }

  flatbuffers::FlatBufferBuilder b_;
  std::vector<flatbuffers::Offset<t::Buffer>> buffers_;
  std::vector<flatbuffers::Offset<t::Tensor>> tensors_{
      t::CreateTensor(b_, b_.CreateVector(std::vector<int32_t>{1, 128, 128, 3}), kFloat32, 0, b_.CreateString("input"))};
  std::vector<flatbuffers::Offset<t::Operator>> operators_;
  std::map<int32_t, uint32_t> opcodes_;
};

// --- The cases ---

// 16,000 tensors name one 2 MiB buffer, and 100 operators dequantize one
// shared 1 MiB half-precision buffer: 34 GB if each were decoded on its own.
std::vector<uint8_t> shared_buffer_many_tensors() {
  ModelMaker m;
  const uint32_t floats = m.zeros(2u << 20);
  for (int i = 0; i < 16000; ++i) m.tensor({512, 1024}, floats);
  const uint32_t halves = m.zeros(1u << 20);
  for (int i = 0; i < 100; ++i) m.dequantize(m.tensor({512, 1024}, halves, kFloat16), {512, 1024});
  return m.finish();
}

// 200 convolutions whose filters all name one 6.3 MB buffer: decoded once,
// but packed once per operator by the inference library.
std::vector<uint8_t> shared_filter_many_convolutions() {
  ModelMaker m;
  const uint32_t filter = m.zeros(128 * 64 * 64 * 3 * sizeof(float));
  for (int i = 0; i < 200; ++i)
    m.conv(m.input(), {128, 64, 64, 3}, {1, 1, 1, 128}, 128, m.tensor({128, 64, 64, 3}, filter));
  return m.finish();
}

// One 255 × 255 convolution over the whole input.
std::vector<uint8_t> huge_kernel() {
  ModelMaker m;
  m.conv(m.input(), {1, 255, 255, 3}, {1, 128, 128, 1}, 1);
  return m.finish();
}

// Three 11 × 11 pooling windows, each within the budget of one operator.
std::vector<uint8_t> many_pooling_windows() {
  ModelMaker m;
  for (int i = 0; i < 3; ++i) m.max_pool(m.input(), 11, {1, 128, 128, 3});
  return m.finish();
}

// 500 ordinary 3 × 3 convolutions of 32 channels at 64 × 64, in a chain.
std::vector<uint8_t> many_heavy_convolutions() {
  ModelMaker m;
  int x = m.conv(m.input(), {32, 3, 3, 3}, {1, 64, 64, 32}, 2);
  const int filter = m.constant({32, 3, 3, 32});
  for (int i = 0; i < 500; ++i) x = m.conv(x, {32, 3, 3, 32}, {1, 64, 64, 32}, 1, filter);
  return m.finish();
}

// One 3 × 3 convolution from 32 to 256 channels at 64 × 64: 302 M multiply-accumulates.
std::vector<uint8_t> one_heavy_convolution() {
  ModelMaker m;
  const int x = m.conv(m.input(), {32, 3, 3, 3}, {1, 64, 64, 32}, 2);
  m.conv(x, {256, 3, 3, 32}, {1, 64, 64, 256}, 1);
  return m.finish();
}

// A chain of ReLUs over 4 MiB tensors.
std::vector<uint8_t> many_large_activations() {
  ModelMaker m;
  int x = m.conv(m.input(), {64, 1, 1, 3}, {1, 128, 128, 64}, 1);
  for (int i = 0; i < 100; ++i) x = m.relu(x, {1, 128, 128, 64});
  return m.finish();
}

// 3,000 tensors with 3 KiB of constants each.
std::vector<uint8_t> many_tensors_with_their_own_constants() {
  ModelMaker m;
  for (int i = 0; i < 3000; ++i) m.constant({768});
  return m.finish();
}

struct Case {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  std::string error;  // empty: the model loads and runs
};

const Case kCases[] = {
    {"shared buffer, many tensors", shared_buffer_many_tensors, ""},
    {"shared filter, many convolutions", shared_filter_many_convolutions,
     "operator 1 (CONV_2D) goes over the budget for packed weights"},
    {"huge kernel", huge_kernel, "operator 0 (CONV_2D) goes over the budget for kernel taps times output pixels per operator"},
    {"many pooling windows", many_pooling_windows,
     "operator 2 (MAX_POOL_2D) goes over the budget for kernel taps times output pixels in all"},
    {"many heavy convolutions", many_heavy_convolutions,
     "operator 15 (CONV_2D) goes over the budget for multiply-accumulates per frame"},
    {"one heavy convolution", one_heavy_convolution,
     "operator 1 (CONV_2D) goes over the budget for multiply-accumulates per operator"},
    {"many large activations", many_large_activations,
     "operator 24 (RELU) goes over the budget for activation memory"},
    {"many tensors with their own constants", many_tensors_with_their_own_constants,
     "tensor 2731 goes over the budget for constant data"},
};

// A program run through the peak memory helper.
struct MeasuredRun {
  bool exited = false;
  int code = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error, without the helper's line
  double peak_mb = -1;
};

MeasuredRun run_measured(const std::vector<std::string>& argv, const ChildProcess::Options& options) {
  std::vector<std::string> command = {PD_PEAK_MEMORY_BIN};
  command.insert(command.end(), argv.begin(), argv.end());
  ChildProcess child(command, options);
  MeasuredRun run;
  run.lines = child.read_all_lines();
  const ChildProcess::Exit exit = child.wait();
  run.exited = exit.exited;
  run.code = exit.code;
  run.errors = child.stderr_text();
  const std::string tag = "peak resident memory: ";
  const size_t at = run.errors.rfind(tag);
  if (at != std::string::npos) {
    run.peak_mb = std::stod(run.errors.substr(at + tag.size())) / 1e3;
    run.errors.resize(at);
  }
  return run;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The program in a bundle of its own, so that the model in its resources is
// the one under test.
TEST(ModelBudgets, CostlyModelsAreRefusedWithTheirBudgetWithinBoundedMemory) {
  const TempDir dir("model-budgets");
  const std::string contents = dir.path() + "/PresenceDetector.app/Contents";
  const std::string model = contents + "/Resources/mediapipe/models/blaze_face_short_range.tflite";
  const std::string program = contents + "/MacOS/presence_detector";
  std::filesystem::create_directories(contents + "/MacOS");
  std::filesystem::create_directories(contents + "/Resources/mediapipe/models");
  std::filesystem::copy_file(PD_DETECTOR_BIN, program);
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = dir.path();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(model, c.make());
    if (c.error.empty()) {
      // It loads: the detection tool runs it on a photograph, without a camera to open.
      const MeasuredRun run = run_measured(
          {PD_DETECT_FACES_BIN, "--min-confidence", "0.9", "--model", model, kImages + "/astronaut.png"}, options);
      EXPECT_TRUE(run.exited && run.code == 0) << run.errors;
      ASSERT_EQ(run.lines.size(), 1u);
      EXPECT_NE(run.lines[0].find("\"detections\": []"), std::string::npos) << run.lines[0];
      EXPECT_GT(run.peak_mb, 0.0);
      EXPECT_LT(run.peak_mb, 100.0);
      continue;
    }
    const MeasuredRun run = run_measured({program}, options);
    EXPECT_TRUE(run.exited && run.code == 65) << run.code << " " << run.errors;
    EXPECT_NE(run.errors.find("cannot load face detection model " + model + ": " + c.error), std::string::npos)
        << run.errors;
    EXPECT_GT(run.peak_mb, 0.0);
    EXPECT_LT(run.peak_mb, 100.0);
  }
}

// The graph builder checks the graph it is given, not only what the reader
// let through: a 17 × 17 convolution put in place of a 1 × 1 one.
TEST(ModelBudgets, TheGraphBuilderRefusesACostlyGraphBeforeTheRuntimeAllocates) {
  ModelMaker m;
  m.conv(m.input(), {3, 1, 1, 3}, {1, 128, 128, 3}, 1);
  std::vector<uint8_t> bytes = m.finish();
  fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size(), "test.tflite");
  // The front convolution feeds nothing, so make the first head read it.
  fd::Operation& front = graph.operations[0];
  graph.operations[1].inputs[0] = front.output;
  front.filter_h = front.filter_w = 17;
  fd::Tensor& filter = graph.tensors[front.inputs[1]];
  filter.shape = {3, 17, 17, 3};
  filter.data = std::make_shared<const std::vector<float>>(3 * 17 * 17 * 3, 0.0f);
  try {
    fd::Inference inference(std::move(graph), "test.tflite");
    ADD_FAILURE() << "a convolution of 4.7 M kernel taps times output pixels was built";
  } catch (const fd::Error& e) {
    EXPECT_NE(std::string(e.what()).find("the CONV_2D operator writing 't3' goes over the budget for kernel taps "
                                         "times output pixels per operator: 4734976 taps"),
              std::string::npos)
        << e.what();
  }
}

// Today's model, as the budgets describe it: the figures the budgets were
// sized on, each at most a tenth of its budget.
TEST(ModelBudgets, TodaysModelCostsWhatTheBudgetsWereSizedOn) {
  const std::vector<uint8_t> bytes = file_bytes(kModel);
  const fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size(), kModel);
  fd::OperationCost total, largest;
  std::set<const std::vector<float>*> constants;
  uint64_t constant_bytes = 0;
  for (const fd::Tensor& tensor : graph.tensors)
    if (tensor.data && constants.insert(tensor.data.get()).second) constant_bytes += tensor.data->size() * sizeof(float);
  for (const fd::Operation& op : graph.operations) {
    const fd::OperationCost cost = fd::operation_cost(op, graph.tensors);
    total.macs += cost.macs;
    total.window_taps += cost.window_taps;
    total.activation_bytes += cost.activation_bytes;
    total.weight_bytes += cost.weight_bytes;
    largest.macs = std::max(largest.macs, cost.macs);
    largest.window_taps = std::max(largest.window_taps, cost.window_taps);
  }
  EXPECT_EQ(total.macs, 32329472u);
  EXPECT_EQ(largest.macs, 7372800u);        // the first convolution: 64 × 64 × 24 outputs of 5 × 5 × 3
  EXPECT_EQ(largest.window_taps, 102400u);  // 64 × 64 pixels of 5 × 5 taps
  EXPECT_EQ(total.window_taps, 239616u);
  EXPECT_EQ(total.activation_bytes, 9701888u);
  EXPECT_EQ(total.weight_bytes, 405560u);
  EXPECT_EQ(constant_bytes, 405560u);  // each constant is used by one operator
  namespace b = fd::budgets;
  EXPECT_LE(total.macs * 10, b::kTotalMacs.limit);
  EXPECT_LE(largest.macs * 10, b::kOperatorMacs.limit);
  EXPECT_LE(largest.window_taps * 10, b::kOperatorWindowTaps.limit);
  EXPECT_LE(total.window_taps * 10, b::kTotalWindowTaps.limit);
  EXPECT_LE((total.activation_bytes + 128 * 128 * 3 * 4) * 10, b::kActivationBytes.limit);
  EXPECT_LE(total.weight_bytes * 10, b::kPackedWeightBytes.limit);
  EXPECT_LE(constant_bytes * 10, b::kConstantBytes.limit);
}

}  // namespace
