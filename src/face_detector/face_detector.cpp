/*
 * Loads a face detection model once and then turns each image into a list of faces. Creation
 * checks the options, parses the model and builds an engine that owns the network, its buffers and
 * the anchors. Both public detection calls check the running mode and meet in run(), which takes
 * the image through letterboxing, the network, a check for finite outputs, decoding, suppression
 * and projection back to the image. The engine's buffers carry the data between these steps, so
 * their order is fixed and a detector serves one call at a time.
 */
#include "face_detector/face_detector.h"

#include <cmath>

#include "inference.h"
#include "model_budgets.h"
#include "model_file.h"
#include "model_reader.h"
#include "postprocess.h"
#include "preprocess.h"

namespace face_detector {
namespace {

// Expects a candidate with the letterbox already removed. The box is converted to pixels of a
// width x height image, while the keypoints stay normalised. The one category has index 0.
Detection to_detection(const Candidate& c, int width, int height) {
  Detection d;
  d.bounding_box = to_pixel_box(c, width, height);
  d.categories.push_back({0, c.score});
  for (const Point& p : c.keypoints) d.keypoints.push_back({p.x, p.y});
  return d;
}

// check_image_size() lets a side of 0 through, as 0 pixels are within the limit, so emptiness has
// to be refused here.
void check_image(const Image& image) {
  const cv::Mat& pixels = image.data();
  if (image.image_format() != ImageFormat::SRGB) throw Error("face detection: unsupported image format");
  if (pixels.empty() || pixels.cols <= 0 || pixels.rows <= 0) throw Error("face detection: the image is empty");
  if (pixels.dims != 2) throw Error("face detection: the image is not two-dimensional");
  if (pixels.depth() != CV_8U) throw Error("face detection: an SRGB image must have 8-bit channels");
  if (pixels.channels() != 3)
    throw Error("face detection: an SRGB image must have 3 channels, not " + std::to_string(pixels.channels()));
  check_image_size(pixels.cols, pixels.rows);
}

// No score or coordinate computed from a non-finite output means anything
// (and inf is no JSON number): a model whose finite weights overflow stops
// here, as a fault of the model.
void check_finite(const float* values, size_t count, const std::string& model) {
  // Detection runs outside naming_the_model(), so this message has to name the model itself.
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      throw ModelOverflowError("face detection: model " + model + " computed a non-finite value; its weights overflow");
}

std::string model_name(const BaseOptions& base) {
  return base.model_asset_buffer.empty() ? base.model_asset_path : "from memory";
}

}  // namespace

void check_image_size(int64_t width, int64_t height) {
  const Budget& budget = budgets::kImagePixels;
  // Each side is held to the limit before the two are multiplied: with sides of at most 2^24 the
  // product is at most 2^48 and cannot wrap in 64 bits. For example, 4096 x 4097 passes both side
  // tests but gives 16,781,312 pixels, over 16,777,216, and is refused.
  const auto too_large = [&](int64_t side) { return side < 0 || static_cast<uint64_t>(side) > budget.limit; };
  if (too_large(width) || too_large(height) ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > budget.limit)
    throw Error("the image is " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than the " +
                std::to_string(budget.limit) + " (4096x4096) the face detector takes");
}

// The graph is needed only during construction: create_from_options() passes a temporary that is
// gone once the engine is built.
struct FaceDetector::Engine {
  explicit Engine(const ModelGraph& graph) : inference(graph), anchors(generate_anchors()) {}
  Inference inference;
  std::vector<Anchor> anchors;
  std::string model;  // as messages name it
};

namespace {

// Runs a step of loading the model: a refusal of the file gets the name of
// the model it concerns, here and only here.
template <typename Step>
auto naming_the_model(const BaseOptions& base, Step step) -> decltype(step()) {
  // Only ModelLoadError is caught. Any other Error, such as XNNPACK failing to start, is no fault
  // of the file and passes through unchanged.
  try {
    return step();
  } catch (const ModelLoadError& e) {
    throw ModelLoadError("cannot load face detection model " + model_name(base) + ": " + e.what());
  }
}

ModelGraph read_model(const BaseOptions& base) {
  if (base.model_asset_buffer.empty()) {
    // These bytes are freed on return, so the parsed graph must not point into them.
    const std::vector<uint8_t> bytes = read_model_file(base.model_asset_path);
    return parse_model(bytes.data(), bytes.size());
  }
  return parse_model(reinterpret_cast<const uint8_t*>(base.model_asset_buffer.data()), base.model_asset_buffer.size());
}

}  // namespace

std::unique_ptr<FaceDetector> FaceDetector::create_from_options(const FaceDetectorOptions& options) {
  const BaseOptions& base = options.base_options;
  if (base.model_asset_path.empty() && base.model_asset_buffer.empty())
    throw Error("cannot create the face detector: no model path given");
  if (!base.model_asset_path.empty() && !base.model_asset_buffer.empty())
    throw Error("cannot create the face detector: give a model path or a model in memory, not both");
  // Written as a negated range test so that NaN is refused too: each comparison with NaN is false,
  // and the negation then throws.
  if (!(options.min_detection_confidence >= 0.0f && options.min_detection_confidence <= 1.0f))
    throw Error("cannot create the face detector: min_detection_confidence must lie in [0, 1]");
  if (!(options.min_suppression_threshold >= 0.0f && options.min_suppression_threshold <= 1.0f))
    throw Error("cannot create the face detector: min_suppression_threshold must lie in [0, 1]");
  // Parsing and building the engine both run inside the wrapper, because the Inference constructor
  // also throws ModelLoadError for graphs it cannot run.
  auto engine = naming_the_model(base, [&] { return std::make_unique<Engine>(read_model(base)); });
  engine->model = model_name(base);
  FaceDetectorOptions kept = options;
  kept.base_options.model_asset_buffer.clear();  // the engine holds what it needs of the model
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FaceDetector>(new FaceDetector(kept, std::move(engine)));
}

FaceDetector::FaceDetector(const FaceDetectorOptions& options, std::unique_ptr<Engine> engine)
    : options_(options), engine_(std::move(engine)) {}

// Defined here, where Engine is a complete type, as unique_ptr needs that to delete it.
FaceDetector::~FaceDetector() = default;

FaceDetectorResult FaceDetector::detect(const Image& image) {
  if (options_.running_mode != RunningMode::IMAGE)
    throw Error("face detection: detect() needs IMAGE mode; this detector runs in VIDEO mode");
  return run(image);
}

FaceDetectorResult FaceDetector::detect_for_video(const Image& image, int64_t /*timestamp_ms*/) {
  if (options_.running_mode != RunningMode::VIDEO)
    throw Error("face detection: detect_for_video() needs VIDEO mode; this detector runs in IMAGE mode");
  return run(image);
}

FaceDetectorResult FaceDetector::run(const Image& image) {
  check_image(image);
  const cv::Mat& pixels = image.data();
  // Writes straight into the network's input buffer; the returned letterbox is kept to map the
  // results back.
  const Letterbox box = image_to_tensor(pixels, engine_->inference.input());
  engine_->inference.run();
  // Both outputs are checked in full before decoding, so no NaN or infinity reaches the score
  // threshold or the suppression.
  check_finite(engine_->inference.regressors(), static_cast<size_t>(kAnchorCount) * kValuesPerAnchor, engine_->model);
  check_finite(engine_->inference.classificators(), kAnchorCount, engine_->model);
  std::vector<Candidate> candidates =
      decode_candidates(engine_->inference.regressors(), engine_->inference.classificators(), engine_->anchors,
                        options_.min_detection_confidence);
  const std::vector<Candidate> merged =
      weighted_non_max_suppression(std::move(candidates), options_.min_suppression_threshold);
  FaceDetectorResult result;
  // The letterbox comes off first, since to_detection() scales by the size of the original image.
  // The order of the merged candidates is kept.
  for (const Candidate& c : merged)
    result.detections.push_back(to_detection(remove_letterbox(c, box), pixels.cols, pixels.rows));
  return result;
}

}  // namespace face_detector
