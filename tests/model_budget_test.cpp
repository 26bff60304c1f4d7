// Model and image files that are well formed but cost too much: each is
// refused with the budget it breaks, quickly and before the memory it asks
// for is taken, while today's model stays well inside every budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "child_process.h"
#include "face_detector/detector_error.h"
#include "memory_budget.h"
#include "model_budgets.h"
#include "model_cost.h"
#include "model_maker.h"
#include "model_reader.h"
#include "path_text.h"
#include "presence/model_location.h"
#include "temp_dir.h"
#include "tflite_model_generated.h"

namespace fd = face_detector;
using namespace test_models;

namespace {

const std::string kModel = PD_MODEL_PATH;
const std::string kImages = PD_TEST_IMAGE_DIR;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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

// 200 convolutions whose filters all name one 4.7 MB buffer: decoded once,
// but packed once per operator by the inference library.
std::vector<uint8_t> shared_filter_many_convolutions() {
  ModelMaker m;
  const uint32_t filter = m.zeros(sizeof(float) * 96 * 64 * 64 * 3);
  for (int i = 0; i < 200; ++i)
    m.conv(m.input(), {96, 64, 64, 3}, {1, 1, 1, 96}, 128, m.tensor({96, 64, 64, 3}, filter));
  return m.finish();
}

// 27 convolutions to one channel over 49,152 inputs, sharing one filter:
// 5.3 MB of filters, but the library pads each packed filter to 16 output
// channels (32 with AVX-512), 85 MB in all (170 MB).
std::vector<uint8_t> one_channel_convolutions_over_many_inputs() {
  ModelMaker m;
  const int flat = m.reshape(m.input(), {1, 1, 1, 128 * 128 * 3});
  const uint32_t filter = m.zeros(sizeof(float) * 128 * 128 * 3);
  for (int i = 0; i < 27; ++i)
    m.conv(flat, {1, 1, 1, 128 * 128 * 3}, {1, 1, 1, 1}, 1, m.tensor({1, 1, 1, 128 * 128 * 3}, filter));
  return m.finish();
}

// 16,363 tensors named by one 64 KiB string: a gigabyte if every name were copied.
std::vector<uint8_t> one_long_name_for_every_tensor() {
  ModelMaker m;
  const auto name = m.name(std::string(64 << 10, 'n'));
  for (int i = 0; i < 16363; ++i) m.tensor({1}, 0, kFloat32, name);
  return m.finish();
}

// A custom operator whose name is 60 MiB of control characters.
std::vector<uint8_t> custom_operator_with_a_huge_name() {
  ModelMaker m;
  m.custom(std::string(60 << 20, '\x1b'), m.input(), {1, 128, 128, 3});
  return m.finish();
}

std::vector<uint8_t> an_infinite_bias() {
  ModelMaker m;
  m.constant({16}, std::numeric_limits<float>::infinity());
  return m.finish();
}

// Half-precision NaNs (0x7E00), dequantized into float32 weights.
std::vector<uint8_t> half_precision_nans() {
  ModelMaker m;
  const std::vector<uint16_t> nans(16, 0x7E00);
  m.dequantize(m.tensor({16}, m.buffer(nans.data(), nans.size() * sizeof(uint16_t)), kFloat16), {16});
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

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

struct Case {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  std::string error;      // empty: the model loads and runs
  double work_mb = 85.0;  // peak resident memory beyond the program's baseline (memory_budget.h)
};

const Case kCases[] = {
    {"shared buffer, many tensors", shared_buffer_many_tensors, ""},
    {"shared filter, many convolutions", shared_filter_many_convolutions,
     "operator 1 (CONV_2D) goes over the budget for packed weights"},
    {"huge kernel", huge_kernel,
     "operator 0 (CONV_2D) goes over the budget for kernel taps times output pixels per operator"},
    {"many pooling windows", many_pooling_windows,
     "operator 2 (MAX_POOL_2D) goes over the budget for kernel taps times output pixels in all"},
    {"many heavy convolutions", many_heavy_convolutions,
     "operator 15 (CONV_2D) goes over the budget for multiply-accumulates per frame"},
    {"one heavy convolution", one_heavy_convolution,
     "operator 1 (CONV_2D) goes over the budget for multiply-accumulates per operator"},
    {"many large activations", many_large_activations, "operator 24 (RELU) goes over the budget for activation memory"},
    {"many tensors with their own constants", many_tensors_with_their_own_constants,
     "tensor 2594 goes over the budget for constant data"},
    {"one-channel convolutions over many inputs", one_channel_convolutions_over_many_inputs,
     "operator 2 (CONV_2D) goes over the budget for packed weights"},
    {"one long name for every tensor", one_long_name_for_every_tensor, "", 17.0},
    {"custom operator with a huge name", custom_operator_with_a_huge_name,
     "operator 0: is the custom operator '" + repeated("\\x1b", 64) + "...'"},
    {"an infinite bias", an_infinite_bias,
     "tensor 1 't1' holds an infinity at element 0; a constant must be a finite number"},
    {"half-precision NaNs", half_precision_nans, "tensor 1 't1' holds NaN at element 0"},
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

// The detector copied into a bundle of its own, so that the model in its resources is the one
// under test.
struct Bundle {
  explicit Bundle(const TempDir& dir)
      : contents(dir.path() + "/PresenceDetector.app/Contents"),
        model(contents + "/Resources/" + presence::kModelRelativePath),
        program(contents + "/MacOS/presence_detector") {
    std::filesystem::create_directories(contents + "/MacOS");
    std::filesystem::create_directories(text::parent_directory(model));
    std::filesystem::copy_file(PD_DETECTOR_BIN, program);
  }
  std::string contents, model, program;
};

// What the programs take on this machine for next to no work: the detector refusing a model at
// its first bytes, detect_faces with the real model on one photograph.
struct Baselines {
  double detector_mb = -1, detect_faces_mb = -1;
};

const Baselines& baselines() {
  static const Baselines measured = [] {
    const TempDir dir("memory-baseline");
    const Bundle bundle(dir);
    write_file(bundle.model, {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'});
    ChildProcess::Options options;
    options.set_env["TMPDIR"] = dir.path();
    Baselines b;
    b.detector_mb = run_measured({bundle.program}, options).peak_mb;
    b.detect_faces_mb = run_measured({PD_DETECT_FACES_BIN, kImages + "/astronaut.png"}, {}).peak_mb;
    return b;
  }();
  return measured;
}

TEST(MemoryBaselines, AreMeasuredAndWithinWhatThePlatformsReasoningAllows) {
  const double ceiling = baseline_ceiling_mb(kThisSanitizerPlatform);
  for (const double baseline : {baselines().detector_mb, baselines().detect_faces_mb}) {
    EXPECT_GT(baseline, 0.0);
    EXPECT_LT(baseline, ceiling) << "memory_budget.h's reasoning for this platform does not hold";
  }
}

// The program in a bundle of its own, so that the model in its resources is
// the one under test.
TEST(ModelBudgets, CostlyModelsAreRefusedWithTheirBudgetWithinBoundedMemory) {
  const TempDir dir("model-budgets");
  const Bundle bundle(dir);
  const std::string& model = bundle.model;
  const std::string& program = bundle.program;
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
      EXPECT_LT(run.peak_mb, baselines().detect_faces_mb + c.work_mb);
      continue;
    }
    const MeasuredRun run = run_measured({program}, options);
    EXPECT_TRUE(run.exited && run.code == 65) << run.code << " " << run.errors.substr(0, 2000);
    EXPECT_NE(run.errors.find("cannot load face detection model " + model + ": " + c.error), std::string::npos)
        << run.errors.substr(0, 2000);
    // One diagnostic line, whatever the file holds.
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors.substr(0, 2000);
    EXPECT_LT(run.errors.size(), 1000u);
    EXPECT_GT(run.peak_mb, 0.0);
    EXPECT_LT(run.peak_mb, baselines().detector_mb + c.work_mb);
  }
}

// Finite weights can still overflow: heads whose every weight is 3e38 give
// infinities on a photograph. That is a bad model, found when it runs:
// detect_faces reports an error for the image instead of printing a number
// that JSON does not have, and the program (the replay, in a bundle of its
// own with that model) ends as for any bad model, with status 65 and a
// diagnostic that names it.
TEST(ModelBudgets, ANetworkThatComputesInfinityIsABadModelNotANumber) {
  const TempDir dir("model-overflow");
  const std::string contents = dir.path() + "/PresenceDetector.app/Contents";
  const std::string model = contents + "/Resources/" + presence::kModelRelativePath;
  const std::string replay = contents + "/MacOS/presence_replay";
  std::filesystem::create_directories(contents + "/MacOS");
  std::filesystem::create_directories(text::parent_directory(model));
  std::filesystem::copy_file(PD_REPLAY_BIN, replay);
  ModelMaker m;
  m.set_head_weight(3e38f);
  write_file(model, m.finish());
  const std::string overflow = "face detection: model " + model + " computed a non-finite value; its weights overflow";

  const MeasuredRun detected =
      run_measured({PD_DETECT_FACES_BIN, "--min-confidence", "0", "--model", model, kImages + "/astronaut.png"}, {});
  EXPECT_TRUE(detected.exited && detected.code == 1) << detected.errors;
  ASSERT_EQ(detected.lines.size(), 1u);
  EXPECT_NE(detected.lines[0].find("\"error\": \"" + overflow + "\""), std::string::npos) << detected.lines[0];
  EXPECT_EQ(detected.lines[0].find("inf"), std::string::npos) << detected.lines[0];
  EXPECT_EQ(detected.lines[0].find("nan"), std::string::npos) << detected.lines[0];

  ChildProcess::Options options;
  options.set_env["TMPDIR"] = dir.path();
  options.set_env["ASAN_OPTIONS"] = "detect_leaks=0";  // the replay locks itself: no LeakSanitizer there
  options.set_env["UBSAN_OPTIONS"] = "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp";
  const std::string frames = dir.path() + "/frames";
  std::filesystem::create_directories(frames);
  const cv::Mat face = cv::imread(kImages + "/astronaut.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  for (const char* name : {"/0000.png", "/0001.png"}) ASSERT_TRUE(cv::imwrite(frames + name, face));
  const MeasuredRun run = run_measured({replay, frames + "/%04d.png"}, options);
  EXPECT_TRUE(run.exited && run.code == 65) << run.code << " " << run.errors;
  EXPECT_NE(run.errors.find("presence_replay: " + overflow + "\n"), std::string::npos) << run.errors;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "{\"info\": \"Presence detector exited\"}");
  for (const std::string& line : run.lines) EXPECT_EQ(line.find("score"), std::string::npos) << line;
}

// Today's model, as the budgets describe it: the figures the budgets were
// sized on, each at most a tenth of its budget.
// Every budget takes exactly its limit and refuses one more, whether a
// single addition or the running total reaches it.
TEST(BudgetTally, EachBudgetHoldsAtItsLimitAndBreaksOneAbove) {
  namespace b = fd::budgets;
  const auto cost = [](uint64_t fd::OperationCost::*field, uint64_t value) {
    fd::OperationCost c;
    c.*field = value;
    return c;
  };
  const struct {
    const fd::Budget& budget;
    std::function<std::string(fd::BudgetTally&, uint64_t)> add;
    int additions;  // the limit reached in this many equal parts, none over a budget of one operator
  } cases[] = {
      {b::kConstantBytes, [](fd::BudgetTally& t, uint64_t n) { return t.add_constant_bytes(n); }, 1},
      {b::kConstantBytes, [](fd::BudgetTally& t, uint64_t n) { return t.add_constant_bytes(n); }, 4},
      {b::kActivationBytes, [](fd::BudgetTally& t, uint64_t n) { return t.add_activation_bytes(n); }, 2},
      {b::kPackedWeightBytes,
       [&](fd::BudgetTally& t, uint64_t n) { return t.add_operation(cost(&fd::OperationCost::weight_bytes, n)); }, 2},
      {b::kOperatorMacs,
       [&](fd::BudgetTally& t, uint64_t n) { return t.add_operation(cost(&fd::OperationCost::macs, n)); }, 1},
      {b::kTotalMacs,
       [&](fd::BudgetTally& t, uint64_t n) { return t.add_operation(cost(&fd::OperationCost::macs, n)); }, 8},
      {b::kOperatorWindowTaps,
       [&](fd::BudgetTally& t, uint64_t n) { return t.add_operation(cost(&fd::OperationCost::window_taps, n)); }, 1},
      {b::kTotalWindowTaps,
       [&](fd::BudgetTally& t, uint64_t n) { return t.add_operation(cost(&fd::OperationCost::window_taps, n)); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.budget.name) + " in " + std::to_string(c.additions));
    ASSERT_EQ(c.budget.limit % static_cast<uint64_t>(c.additions), 0u);
    const uint64_t part = c.budget.limit / static_cast<uint64_t>(c.additions);
    fd::BudgetTally at_limit, one_over;
    for (int i = 0; i < c.additions; ++i) EXPECT_EQ(c.add(at_limit, part), "");
    for (int i = 1; i < c.additions; ++i) EXPECT_EQ(c.add(one_over, part), "");
    const std::string refused = c.add(one_over, part + 1);
    EXPECT_NE(refused.find(std::string("budget for ") + c.budget.name + ": " + std::to_string(c.budget.limit + 1)),
              std::string::npos)
        << refused;
  }
}

TEST(ModelBudgets, TodaysModelCostsWhatTheBudgetsWereSizedOn) {
  const std::vector<uint8_t> bytes = file_bytes(kModel);
  const fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size());
  fd::OperationCost total, largest;
  std::set<const std::vector<float>*> constants;
  uint64_t constant_bytes = 0;
  for (const fd::Tensor& tensor : graph.tensors)
    if (tensor.data && constants.insert(tensor.data.get()).second)
      constant_bytes += tensor.data->size() * sizeof(float);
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
  EXPECT_EQ(total.weight_bytes, 468864u);  // the 405,560 bytes of filters and biases, padded as packed
  EXPECT_EQ(constant_bytes, 405560u);      // each constant is used by one operator
  namespace b = fd::budgets;
  EXPECT_LE(total.macs * 10, b::kTotalMacs.limit);
  EXPECT_LE(largest.macs * 10, b::kOperatorMacs.limit);
  EXPECT_LE(largest.window_taps * 10, b::kOperatorWindowTaps.limit);
  EXPECT_LE(total.window_taps * 10, b::kTotalWindowTaps.limit);
  EXPECT_LE((total.activation_bytes + uint64_t{128} * 128 * 3 * 4) * 10, b::kActivationBytes.limit);
  EXPECT_LE(total.weight_bytes * 10, b::kPackedWeightBytes.limit);
  EXPECT_LE(constant_bytes * 10, b::kConstantBytes.limit);
}

// --- Images and frames: a few kilobytes that declare gigapixels ---

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_big_endian(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}

void put_little_endian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t find_text(const std::vector<uint8_t>& bytes, const std::string& text) {
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  return at == bytes.end() ? std::string::npos : static_cast<size_t>(at - bytes.begin());
}

// Makes every baseline JPEG frame header (SOF0, 3 components) in `bytes` declare width × height.
int declare_jpeg_size(std::vector<uint8_t>& bytes, uint32_t width, uint32_t height) {
  int patched = 0;
  for (size_t i = 0; i + 10 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0 && bytes[i + 2] == 0 && bytes[i + 3] == 17) {
      put_big_endian(bytes, i + 5, height, 2);
      put_big_endian(bytes, i + 7, width, 2);
      ++patched;
    }
  return patched;
}

// A small image encoded as `extension`, its header then made to declare width × height.
std::vector<uint8_t> image_declaring(const std::string& extension, uint32_t width, uint32_t height) {
  const cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 120, 200));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes));
  if (extension == ".png") {  // IHDR: width, height, then the chunk's CRC over its type and data
    put_big_endian(bytes, 16, width, 4);
    put_big_endian(bytes, 20, height, 4);
    put_big_endian(bytes, 29, crc32(&bytes[12], 17), 4);
  } else {
    EXPECT_EQ(declare_jpeg_size(bytes, width, height), 1);
  }
  return bytes;
}

TEST(ImageBudget, DetectFacesRefusesAnImageOverThePixelBudgetBeforeDecodingIt) {
  const TempDir dir("image-budget");
  struct ImageCase {
    const char* extension;
    uint32_t width, height;
    bool refused;
  };
  const ImageCase cases[] = {
      {".jpg", 16384, 16384, true},
      {".png", 16384, 16384, true},
      {".jpg", 4097, 4096, true},
      {".png", 4096, 4097, true},
      // At the limit: decoded (a PNG whose data ends early fails at once, so
      // the run stays small; a whole 4096 × 4096 image costs about 100 MB).
      {".png", 4096, 4096, false},
  };
  for (const ImageCase& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size + c.extension);
    const std::string image = dir.path() + "/" + size + c.extension;
    write_file(image, image_declaring(c.extension, c.width, c.height));
    const MeasuredRun run = run_measured({PD_DETECT_FACES_BIN, image}, {});
    ASSERT_EQ(run.lines.size(), 1u) << run.errors;
    const std::string refusal =
        "the image is " + size + " pixels, more than the 16777216 (4096x4096) the face detector takes";
    if (c.refused) {
      EXPECT_TRUE(run.exited && run.code == 1);
      std::string expected = "{\"image\": \"" + image;
      expected.append("\", \"error\": \"").append(refusal).append("\"}");
      EXPECT_EQ(run.lines[0], expected);
    } else {
      EXPECT_EQ(run.lines[0].find("more than"), std::string::npos) << run.lines[0];
    }
    EXPECT_GT(run.peak_mb, 0.0);
    EXPECT_LT(run.peak_mb, baselines().detect_faces_mb + 77.0);  // 100 MB on Linux
  }
}

// An MJPG AVI made with OpenCV, then edited: its headers made to say 320x240,
// its JPEG frames to declare `frame_width` × `frame_height` (0: as written).
std::vector<uint8_t> video_declaring(const std::string& path, int width, int height, uint32_t frame_width,
                                     uint32_t frame_height) {
  {
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15.0,
                           cv::Size(width, height));
    EXPECT_TRUE(writer.isOpened());
    const cv::Mat frame(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
    for (int i = 0; i < 5; ++i) writer.write(frame);
  }
  std::vector<uint8_t> bytes = file_bytes(path);
  const size_t avih = find_text(bytes, "avih"), strf = find_text(bytes, "strf");
  EXPECT_NE(avih, std::string::npos);
  EXPECT_NE(strf, std::string::npos);
  put_little_endian(bytes, avih + 8 + 32, 320);  // the main header's width and height
  put_little_endian(bytes, avih + 8 + 36, 240);
  put_little_endian(bytes, strf + 8 + 4, 320);  // the stream format's bitmap header
  put_little_endian(bytes, strf + 8 + 8, 240);
  if (frame_width) {
    EXPECT_EQ(declare_jpeg_size(bytes, frame_width, frame_height), 5);
  }
  return bytes;
}

// The replay's resolution line gives the size its frames have, not the one
// the file's header claims; frames over the pixel budget end the run with a
// clear error before one is decoded.
TEST(FrameBudget, TheReplayReportsItsFramesRealSizeAndEndsOnFramesOverTheBudget) {
  const TempDir dir("frame-budget");
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = dir.path();
  options.set_env["ASAN_OPTIONS"] = "detect_leaks=0";  // the replay locks itself: no LeakSanitizer there
  options.set_env["UBSAN_OPTIONS"] = "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp";
  {
    const std::string video = dir.path() + "/larger-than-its-header.avi";
    write_file(video, video_declaring(video, 640, 480, 0, 0));
    std::ofstream(dir.path() + "/presence_detector.stop") << "";  // stops it at its first frame
    const MeasuredRun run = run_measured({PD_REPLAY_BIN, video}, options);
    EXPECT_TRUE(run.exited && run.code == 0) << run.errors;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "{\"info\": \"Camera resolution: 640x480\"}"),
              run.lines.end());
  }
  const std::string video = dir.path() + "/gigapixel-frames.avi";
  write_file(video, video_declaring(video, 320, 240, 16384, 16384));
  const MeasuredRun run = run_measured({PD_REPLAY_BIN, video}, options);
  EXPECT_TRUE(run.exited && run.code == 70) << run.code << " " << run.errors;
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "{\"info\": \"Camera resolution: 16384x16384\"}"),
            run.lines.end());
  EXPECT_NE(
      run.errors.find("presence_replay: the image is 16384x16384 pixels, more than the 16777216 (4096x4096) the face "
                      "detector takes"),
      std::string::npos)
      << run.errors;
  EXPECT_GT(run.peak_mb, 0.0);
  EXPECT_LT(run.peak_mb, baselines().detector_mb + 85.0);  // 100 MB on Linux
}

}  // namespace
