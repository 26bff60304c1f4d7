// The face detector: decisions on real photographs against the reference
// detector's, the post-processing steps on hand-made tensors, and the model
// reader on broken and foreign files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include <flatbuffers/flatbuffers.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "half_float.h"
#include "inference.h"
#include "model_file.h"
#include "model_maker.h"
#include "model_reader.h"
#include "postprocess.h"
#include "preprocess.h"
#include "temp_dir.h"
#include "tflite_model_generated.h"

namespace fd = face_detector;

namespace {

const std::string kModel = PD_MODEL_PATH;
const std::string kImages = PD_TEST_IMAGE_DIR;

std::vector<uint8_t> model_bytes() {
  std::ifstream in(kModel, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<fd::FaceDetector> make_detector(fd::RunningMode mode = fd::RunningMode::IMAGE,
                                                const std::string& path = kModel) {
  fd::FaceDetectorOptions options;
  options.base_options.model_asset_path = path;
  options.running_mode = mode;
  return fd::FaceDetector::create_from_options(options);
}

cv::Mat load_rgb(const std::string& name) {
  const cv::Mat bgr = cv::imread(kImages + "/" + name, cv::IMREAD_COLOR);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// What the reference detector found on these photographs: its one detection at
// the default threshold (none where `has_face` is false), and the best
// candidate's score at a threshold of 0.05, which shows how far a photograph
// without a face is from the decision. The engine reproduces the scores and
// keypoints to the reference's six decimals and the boxes to the pixel; the
// tolerances leave room for that rounding only.
struct Reference {
  const char* image;
  bool has_face;
  float score;
  fd::BoundingBox box;
  float keypoints[6][2];
  float best_score_at_low_threshold;
};
const Reference kReferences[] = {
    {"astronaut.png",
     true,
     0.921739f,
     {177, 82, 95, 95},
     {{0.393546f, 0.20488f},
      {0.480167f, 0.21308f},
      {0.430526f, 0.248558f},
      {0.429336f, 0.290259f},
      {0.348026f, 0.226014f},
      {0.531631f, 0.241926f}},
     0.921739f},
    {"camera.png",
     true,
     0.766019f,
     {180, 122, 84, 84},
     {{0.405314f, 0.288918f},
      {0.462994f, 0.296928f},
      {0.430509f, 0.326364f},
      {0.427682f, 0.357422f},
      {0.371216f, 0.292911f},
      {0.503834f, 0.305015f}},
     0.766019f},
    {"chelsea.png", false, 0.0f, {}, {}, 0.424512f},
    {"coffee.png", false, 0.0f, {}, {}, 0.368574f},
    {"rocket.jpg", false, 0.0f, {}, {}, 0.104226f},
    {"motorcycle_left.png", false, 0.0f, {}, {}, 0.305194f},
};
constexpr float kReferenceTolerance = 1e-5f;

std::unique_ptr<fd::FaceDetector> make_detector_at(float min_confidence) {
  fd::FaceDetectorOptions options;
  options.base_options.model_asset_path = kModel;
  options.min_detection_confidence = min_confidence;
  return fd::FaceDetector::create_from_options(options);
}

TEST(FaceDetectorEngine, ReproducesTheReferenceDetections) {
  auto detector = make_detector();
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.image);
    const auto result = detector->detect(fd::Image(fd::ImageFormat::SRGB, load_rgb(ref.image)));
    if (!ref.has_face) {
      EXPECT_TRUE(result.detections.empty());
      continue;
    }
    ASSERT_EQ(result.detections.size(), 1u);
    const fd::Detection& d = result.detections[0];
    ASSERT_EQ(d.categories.size(), 1u);
    EXPECT_EQ(d.categories[0].index, 0);
    EXPECT_NEAR(d.categories[0].score, ref.score, kReferenceTolerance);
    EXPECT_EQ(d.bounding_box.origin_x, ref.box.origin_x);
    EXPECT_EQ(d.bounding_box.origin_y, ref.box.origin_y);
    EXPECT_EQ(d.bounding_box.width, ref.box.width);
    EXPECT_EQ(d.bounding_box.height, ref.box.height);
    ASSERT_EQ(d.keypoints.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(d.keypoints[k].x, ref.keypoints[k][0], kReferenceTolerance);
      EXPECT_NEAR(d.keypoints[k].y, ref.keypoints[k][1], kReferenceTolerance);
    }
  }
}

TEST(FaceDetectorEngine, ReproducesTheBestCandidateBelowTheThreshold) {
  auto detector = make_detector_at(0.05f);
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.image);
    const auto result = detector->detect(fd::Image(fd::ImageFormat::SRGB, load_rgb(ref.image)));
    ASSERT_FALSE(result.detections.empty());
    float best = 0.0f;
    for (const fd::Detection& d : result.detections) best = std::max(best, d.categories.at(0).score);
    EXPECT_NEAR(best, ref.best_score_at_low_threshold, kReferenceTolerance);
  }
}

// A photograph cut down to a narrow or a wide strip is letterboxed back into
// the square it was cut from, the rest black: both give the same face, at the
// same place once the strip's offset is added back (keypoints to a few float
// steps, in pixels).
TEST(FaceDetectorEngine, AStripIsLetterboxedLikeTheBlackedOutSquareItWasCutFrom) {
  auto detector = make_detector();
  const cv::Mat square = load_rgb("astronaut.png");
  ASSERT_EQ(square.size(), cv::Size(512, 512));
  for (const cv::Rect strip : {cv::Rect(106, 0, 300, 512), cv::Rect(0, 56, 512, 400)}) {
    SCOPED_TRACE(::testing::Message() << strip);
    const cv::Mat cut = square(strip).clone();
    cv::Mat blacked(square.size(), CV_8UC3, cv::Scalar::all(0));
    cut.copyTo(blacked(strip));
    const auto a = detector->detect(fd::Image(fd::ImageFormat::SRGB, cut));
    const auto b = detector->detect(fd::Image(fd::ImageFormat::SRGB, blacked));
    ASSERT_EQ(a.detections.size(), 1u);
    ASSERT_EQ(b.detections.size(), 1u);
    const fd::Detection& in_strip = a.detections[0];
    const fd::Detection& in_square = b.detections[0];
    // The tensors are the same, so the scores are too.
    EXPECT_EQ(in_strip.categories[0].score, in_square.categories[0].score);
    EXPECT_EQ(in_strip.bounding_box.origin_x + strip.x, in_square.bounding_box.origin_x);
    EXPECT_EQ(in_strip.bounding_box.origin_y + strip.y, in_square.bounding_box.origin_y);
    EXPECT_EQ(in_strip.bounding_box.width, in_square.bounding_box.width);
    EXPECT_EQ(in_strip.bounding_box.height, in_square.bounding_box.height);
    for (size_t k = 0; k < in_strip.keypoints.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(in_strip.keypoints[k].x * static_cast<float>(strip.width) + static_cast<float>(strip.x),
                  in_square.keypoints[k].x * 512.0f, 1e-4);
      EXPECT_NEAR(in_strip.keypoints[k].y * static_cast<float>(strip.height) + static_cast<float>(strip.y),
                  in_square.keypoints[k].y * 512.0f, 1e-4);
    }
  }
}

TEST(FaceDetectorEngine, PaddedRowsGiveTheSameResultAsAContiguousImage) {
  auto detector = make_detector();
  const cv::Mat rgb = load_rgb("astronaut.png");
  cv::Mat wide(rgb.rows, rgb.cols + 37, CV_8UC3, cv::Scalar(255, 0, 0));
  rgb.copyTo(wide(cv::Rect(0, 0, rgb.cols, rgb.rows)));
  const cv::Mat view = wide(cv::Rect(0, 0, rgb.cols, rgb.rows));  // rows padded by 37 pixels
  ASSERT_FALSE(view.isContinuous());
  const auto a = detector->detect(fd::Image(fd::ImageFormat::SRGB, rgb));
  const auto b = detector->detect(fd::Image(fd::ImageFormat::SRGB, view));
  ASSERT_EQ(a.detections.size(), 1u);
  ASSERT_EQ(b.detections.size(), 1u);
  EXPECT_EQ(a.detections[0].categories[0].score, b.detections[0].categories[0].score);
  EXPECT_EQ(a.detections[0].bounding_box.origin_x, b.detections[0].bounding_box.origin_x);
}

TEST(FaceDetectorEngine, VideoModeAcceptsTimestampsThatGoBack) {
  auto detector = make_detector(fd::RunningMode::VIDEO);
  const fd::Image image(fd::ImageFormat::SRGB, load_rgb("astronaut.png"));
  const auto first = detector->detect_for_video(image, 5000);
  EXPECT_NO_THROW(detector->detect_for_video(image, 1000));
  const auto again = detector->detect_for_video(image, 1000);
  ASSERT_EQ(first.detections.size(), 1u);
  ASSERT_EQ(again.detections.size(), 1u);
  EXPECT_EQ(first.detections[0].categories[0].score, again.detections[0].categories[0].score);
}

TEST(FaceDetectorEngine, RefusesTheWrongModeAndBadImages) {
  auto image_mode = make_detector(fd::RunningMode::IMAGE);
  auto video_mode = make_detector(fd::RunningMode::VIDEO);
  const fd::Image good(fd::ImageFormat::SRGB, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_THROW(image_mode->detect_for_video(good, 1), fd::Error);
  EXPECT_THROW(video_mode->detect(good), fd::Error);
  const cv::Mat bad[] = {cv::Mat(), cv::Mat(240, 320, CV_8UC1), cv::Mat(240, 320, CV_8UC4),
                         cv::Mat(240, 320, CV_32FC3)};
  for (const cv::Mat& pixels : bad) {
    SCOPED_TRACE(pixels.type());
    EXPECT_THROW(image_mode->detect(fd::Image(fd::ImageFormat::SRGB, pixels)), fd::Error);
  }
}

TEST(FaceDetectorEngine, TinyAndExtremeImagesDoNotFail) {
  auto detector = make_detector();
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 500), cv::Size(2000, 3)}) {
    const fd::Image image(fd::ImageFormat::SRGB, cv::Mat(size, CV_8UC3, cv::Scalar(10, 200, 30)));
    EXPECT_NO_THROW(detector->detect(image));
  }
}

// However few of the network's output values overflow, and in whichever
// output, the frame gives a fault of the model that names it, never a
// detection. The heads are 1 × 1 convolutions at stride 16, each weight
// 3e38: mid-grey inputs (near 0) stay finite, white ones (1 each) sum to
// infinity. White only where the last anchors read leaves every other value
// finite.
TEST(FaceDetectorEngine, AnOutputThatOverflowsAnywhereIsAFaultOfTheModel) {
  const TempDir dir("overflowing-head");
  const struct {
    const char* what;
    bool regressors;  // the head whose weights overflow; the other's are 0
    cv::Rect white;   // of the 128 × 128 image, mid-grey elsewhere
  } cases[] = {
      {"the boxes of the last anchors", true, cv::Rect(100, 100, 28, 28)},
      {"the scores of the last anchors", false, cv::Rect(100, 100, 28, 28)},
      {"every score", false, cv::Rect(0, 0, 128, 128)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_models::ModelMaker m;
    if (c.regressors) {
      m.set_regressor_weight(3e38f);
    } else {
      m.set_classificator_weight(3e38f);
    }
    const std::vector<uint8_t> bytes = m.finish();
    const std::string model = dir.path() + "/overflowing.tflite";
    std::ofstream(model, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fd::FaceDetectorOptions options;
    options.base_options.model_asset_path = model;
    options.min_detection_confidence = 0.75f;  // above the 0.5 that a weight of 0 scores
    auto detector = fd::FaceDetector::create_from_options(options);
    cv::Mat pixels(128, 128, CV_8UC3, cv::Scalar::all(128));
    pixels(c.white).setTo(cv::Scalar::all(255));
    try {
      const auto result = detector->detect(fd::Image(fd::ImageFormat::SRGB, pixels));
      ADD_FAILURE() << "no error but " << result.detections.size() << " detections";
    } catch (const fd::ModelOverflowError& e) {  // a fault of the model: status 65 in the program
      EXPECT_EQ(std::string(e.what()),
                "face detection: model " + model + " computed a non-finite value; its weights overflow");
    }
  }
}

TEST(Anchors, FollowTheTwoGridsInOrder) {
  const auto anchors = fd::generate_anchors();
  ASSERT_EQ(anchors.size(), 896u);
  auto at = [&](size_t i, float x, float y) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(anchors[i].x_center, x);
    EXPECT_FLOAT_EQ(anchors[i].y_center, y);
  };
  at(0, 0.03125f, 0.03125f);
  at(1, 0.03125f, 0.03125f);   // two anchors per cell in the first grid
  at(2, 0.09375f, 0.03125f);   // next column
  at(32, 0.03125f, 0.09375f);  // next row
  at(511, 0.96875f, 0.96875f);
  at(512, 0.0625f, 0.0625f);
  at(517, 0.0625f, 0.0625f);  // six per cell in the second grid
  at(518, 0.1875f, 0.0625f);
  at(895, 0.9375f, 0.9375f);
}

struct RawOutputs {
  std::vector<float> regressors = std::vector<float>(size_t{896} * 16, 0.0f);
  std::vector<float> scores = std::vector<float>(896, -100.0f);
  void set(size_t anchor, float raw_score, float dx, float dy, float w, float h) {
    scores[anchor] = raw_score;
    float* r = &regressors[anchor * 16];
    r[0] = dx;
    r[1] = dy;
    r[2] = w;
    r[3] = h;
    for (int k = 0; k < 6; ++k) {
      r[4 + 2 * k] = static_cast<float>(k);
      r[5 + 2 * k] = -static_cast<float>(k);
    }
  }
};

TEST(Decoding, BoxesKeypointsAndTheScoreThreshold) {
  const auto anchors = fd::generate_anchors();
  RawOutputs raw;
  raw.set(0, 1000.0f, 12.8f, -12.8f, 25.6f, 12.8f);                      // clipped to 100: score 1
  raw.set(100, 0.0f, 0, 0, 1, 1);                                        // exactly 0.5: kept
  raw.set(200, -0.01f, 0, 0, 1, 1);                                      // just below: dropped
  raw.set(300, 5.0f, 0, 0, -1, 1);                                       // negative width: dropped
  raw.set(400, 5.0f, 0, 0, std::numeric_limits<float>::quiet_NaN(), 1);  // NaN: dropped
  raw.set(500, 5.0f, 0, 0, 0, 0);                                        // zero size: kept
  const auto c = fd::decode_candidates(raw.regressors.data(), raw.scores.data(), anchors, 0.5f);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FLOAT_EQ(c[0].score, 1.0f);
  EXPECT_FLOAT_EQ(c[0].width, 0.2f);
  EXPECT_FLOAT_EQ(c[0].height, 0.1f);
  EXPECT_FLOAT_EQ(c[0].xmin, 0.03125f + 0.1f - 0.1f);
  EXPECT_FLOAT_EQ(c[0].ymin, 0.03125f - 0.1f - 0.05f);
  EXPECT_FLOAT_EQ(c[0].keypoints[3].x, 0.03125f + 3.0f / 128.0f);
  EXPECT_FLOAT_EQ(c[0].keypoints[3].y, 0.03125f - 3.0f / 128.0f);
  EXPECT_FLOAT_EQ(c[1].score, 0.5f);
  EXPECT_EQ(c[2].width, 0.0f);
}

fd::Candidate box(float x, float y, float w, float h, float score) {
  fd::Candidate c{};
  c.xmin = x;
  c.ymin = y;
  c.width = w;
  c.height = h;
  c.score = score;
  for (auto& k : c.keypoints) k = {x, y};
  return c;
}

TEST(WeightedSuppression, MergesOverlapsByScoreAndKeepsSeparateFaces) {
  const auto out = fd::weighted_non_max_suppression(
      {box(0.1f, 0.1f, 0.2f, 0.2f, 0.6f), box(0.6f, 0.6f, 0.2f, 0.2f, 0.7f), box(0.12f, 0.1f, 0.2f, 0.2f, 0.9f)}, 0.3f);
  ASSERT_EQ(out.size(), 2u);
  // The best group: the 0.9 box and the 0.6 box, weighted 0.9 : 0.6.
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  EXPECT_NEAR(out[0].xmin, (0.12f * 0.9f + 0.1f * 0.6f) / 1.5f, 1e-6);
  EXPECT_NEAR(out[0].width, 0.2f, 1e-6);
  EXPECT_NEAR(out[0].keypoints[0].x, (0.12f * 0.9f + 0.1f * 0.6f) / 1.5f, 1e-6);
  EXPECT_FLOAT_EQ(out[1].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].xmin, 0.6f);
}

TEST(WeightedSuppression, OverlapAtTheThresholdIsNotMergedAndAnEmptyBoxEndsThePass) {
  // The IoU of these two is exactly 0.5: merged below it, apart at it.
  const std::vector<fd::Candidate> pair = {box(0.0f, 0.0f, 0.5f, 0.5f, 0.9f), box(0.0f, 0.0f, 0.5f, 0.25f, 0.8f)};
  ASSERT_EQ(fd::intersection_over_union(pair[0], pair[1]), 0.5f);
  EXPECT_EQ(fd::weighted_non_max_suppression(pair, 0.49f).size(), 1u);
  EXPECT_EQ(fd::weighted_non_max_suppression(pair, 0.5f).size(), 2u);
  // A best box with no area groups nothing, not even itself: it is kept and the pass stops.
  const auto out =
      fd::weighted_non_max_suppression({box(0.5f, 0.5f, 0.0f, 0.0f, 0.9f), box(0.1f, 0.1f, 0.2f, 0.2f, 0.8f)}, 0.3f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
}

TEST(Letterbox, PadsTheShortAxisAndMapsBack) {
  const fd::Letterbox box43 = fd::letterbox_for(320, 240);
  EXPECT_FLOAT_EQ(box43.pad_x, 0.0f);
  EXPECT_FLOAT_EQ(box43.pad_y, 0.125f);
  const fd::Letterbox tall = fd::letterbox_for(240, 320);
  EXPECT_FLOAT_EQ(tall.pad_x, 0.125f);
  const fd::Candidate mapped = fd::remove_letterbox(box(0.25f, 0.125f, 0.5f, 0.75f, 1.0f), box43);
  EXPECT_FLOAT_EQ(mapped.xmin, 0.25f);
  EXPECT_FLOAT_EQ(mapped.ymin, 0.0f);
  EXPECT_FLOAT_EQ(mapped.height, 1.0f);
}

// Finite network outputs can still overflow on the way to a detection: the
// weighted merge sums them, the letterbox of a strip scales them up. No
// infinity or NaN comes out as a coordinate: the image ends with an error.
TEST(Letterbox, CoordinatesThatOverflowGiveAnErrorNotInfinity) {
  const float huge = 3e38f;
  fd::Candidate far_keypoint = box(0.1f, 0.1f, 0.2f, 0.2f, 0.9f);
  far_keypoint.keypoints[5] = {0.5f, huge};
  const auto merged = fd::weighted_non_max_suppression({far_keypoint, far_keypoint}, 0.3f);
  ASSERT_EQ(merged.size(), 1u);
  fd::Candidate wide = box(0.1f, 0.1f, 0.2f, 0.2f, 0.9f);
  wide.keypoints[2] = {huge / 1000.0f, 0.5f};
  const struct {
    const char* what;
    fd::Candidate candidate;
    fd::Letterbox box;
  } cases[] = {
      {"a merge whose weighted sum overflows", merged[0], fd::letterbox_for(100, 100)},
      {"a keypoint that the strip's letterbox scales past the largest float", wide, fd::letterbox_for(1, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      fd::remove_letterbox(c.candidate, c.box);
      ADD_FAILURE() << "no error";
    } catch (const fd::ModelOverflowError& e) {  // a fault of the model: status 65 in the program
      EXPECT_STREQ(e.what(),
                   "face detection: a detection's coordinates overflow; the network's outputs are out of range");
    }
  }
  // Large but finite coordinates are results like any other.
  fd::Candidate large = box(0.1f, 0.1f, 0.2f, 0.2f, 0.9f);
  large.keypoints[0] = {huge, -huge};
  EXPECT_EQ(fd::remove_letterbox(large, fd::letterbox_for(100, 100)).keypoints[0].x, huge);
}

TEST(PixelBoxes, TruncateEachFieldThenClampItOnItsOwn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float xmin, ymin, width, height;
    int box[4];
  } cases[] = {
      {0.126f, 0.339f, 0.257f, 0.519f, {12, 16, 25, 25}},  // 12.6, 16.95, 25.7, 25.95: rounding would differ
      {0.999f, 0.0f, 0.0049f, 0.0199f, {99, 0, 0, 0}},     // 99.9 stays in the image; 0.49 and 0.995 go to 0
      {-0.004f, -0.5f, 1.5f, 1.02f, {0, 0, 100, 50}},      // below 0 and past the size, each field alone
      {1.0f, 1.0f, 1.0f, 1.0f, {100, 50, 100, 50}},        // exactly the size is kept
      {nan, -inf, inf, nan, {0, 0, 100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.xmin << " " << c.ymin << " " << c.width << " " << c.height);
    const fd::BoundingBox b = fd::to_pixel_box(box(c.xmin, c.ymin, c.width, c.height, 1.0f), 100, 50);
    EXPECT_EQ((std::vector<int>{b.origin_x, b.origin_y, b.width, b.height}),
              (std::vector<int>{c.box[0], c.box[1], c.box[2], c.box[3]}));
  }
}

// --- The model reader ---

// What creating a detector on `bytes` as the model file test.tflite throws;
// empty when the model loads.
// A directory of this process's own: tests run side by side, in processes of their own.
const std::string& scratch_dir() {
  static const TempDir dir("engine-test");
  return dir.path();
}

std::string load_error(const std::vector<uint8_t>& bytes) {
  const std::string path = scratch_dir() + "/test.tflite";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  try {
    make_detector(fd::RunningMode::IMAGE, path);
  } catch (const fd::Error& e) {
    return e.what();
  }
  return "";
}

// The same model from memory: the same detections, and errors that say so.
TEST(ModelReader, AModelInMemoryLoadsAsItsFileDoes) {
  const cv::Mat image = load_rgb("astronaut.png");
  fd::FaceDetectorOptions options;
  const std::vector<uint8_t> bytes = model_bytes();
  options.base_options.model_asset_buffer.assign(bytes.begin(), bytes.end());
  const fd::FaceDetectorResult from_memory =
      fd::FaceDetector::create_from_options(options)->detect(fd::Image(fd::ImageFormat::SRGB, image));
  const fd::FaceDetectorResult from_file = make_detector()->detect(fd::Image(fd::ImageFormat::SRGB, image));
  ASSERT_EQ(from_memory.detections.size(), 1u);
  ASSERT_EQ(from_file.detections.size(), 1u);
  EXPECT_EQ(from_memory.detections[0].categories[0].score, from_file.detections[0].categories[0].score);
  EXPECT_EQ(from_memory.detections[0].bounding_box.origin_x, from_file.detections[0].bounding_box.origin_x);

  options.base_options.model_asset_buffer.resize(100);
  EXPECT_THROW(
      try { fd::FaceDetector::create_from_options(options); } catch (const fd::ModelLoadError& e) {
        EXPECT_STREQ(e.what(),
                     "cannot load face detection model from memory: the TensorFlow Lite flatbuffer is corrupt or "
                     "truncated");
        throw;
      },
      fd::ModelLoadError);
  options.base_options.model_asset_path = kModel;
  EXPECT_THROW(fd::FaceDetector::create_from_options(options), fd::Error);
}

// One buffer of the file named by a float32 tensor and by a float16 one:
// each is decoded as its own type, not given the other's decoding.
TEST(ModelReader, ABufferNamedAsFloat32AndAsFloat16IsDecodedAsEach) {
  const float values[6] = {1.0f, 2.0f, 0.5f, -3.0f, 0.25f, 4.0f};  // as halves: 0 and a finite value each
  uint16_t halves[12];
  std::memcpy(halves, values, sizeof values);
  test_models::ModelMaker m;
  const uint32_t buffer = m.buffer(values, sizeof values);
  m.conv(m.input(), {2, 1, 1, 3}, {1, 128, 128, 2}, 1, m.tensor({2, 1, 1, 3}, buffer));
  const int as_half = m.tensor({4, 1, 1, 3}, buffer, test_models::kFloat16);
  m.conv(m.input(), {4, 1, 1, 3}, {1, 128, 128, 4}, 1, m.dequantize(as_half, {4, 1, 1, 3}));
  const std::vector<uint8_t> bytes = m.finish();
  const fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size());

  const auto constant_of_shape = [&graph](const std::vector<size_t>& shape) -> const std::vector<float>* {
    for (const fd::Tensor& t : graph.tensors)
      if (t.shape == shape && t.data) return t.data.get();
    return nullptr;
  };
  const std::vector<float>* floats = constant_of_shape({2, 1, 1, 3});
  const std::vector<float>* from_halves = constant_of_shape({4, 1, 1, 3});
  ASSERT_NE(floats, nullptr);
  ASSERT_NE(from_halves, nullptr);
  EXPECT_EQ(*floats, std::vector<float>(std::begin(values), std::end(values)));
  std::vector<float> expected_halves;
  for (const uint16_t h : halves) expected_halves.push_back(fd::half_to_float(h));
  EXPECT_EQ(*from_halves, expected_halves);
}

// Each axis's stride is read for that axis: the declared output shapes hold
// only so.
TEST(ModelReader, AnUnevenStrideIsReadForItsOwnAxis) {
  for (const auto& [down, across] : {std::pair{2, 1}, std::pair{1, 2}}) {
    SCOPED_TRACE(std::to_string(down) + " down, " + std::to_string(across) + " across");
    test_models::ModelMaker m;
    m.conv(m.input(), {4, 1, 1, 3}, {1, 128 / down, 128 / across, 4}, down, -1, across);
    const std::vector<uint8_t> bytes = m.finish();
    EXPECT_NO_THROW(fd::parse_model(bytes.data(), bytes.size()));
  }
}

TEST(ModelReader, ReadsBothEditionsOfTheModel) {
  std::vector<uint8_t> bytes = model_bytes();
  ASSERT_EQ(bytes.size(), 229032u);
  const fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size());
  EXPECT_EQ(graph.operations.size(), 164u - 74u);  // dequantizations are folded into constants
  // The edition with a metadata block: extra bytes after the flatbuffer.
  bytes.resize(229746, 0x5A);
  EXPECT_EQ(load_error(bytes), "");
}

TEST(ModelReader, TruncatedCorruptedAndEmptyFilesGiveErrors) {
  const std::vector<uint8_t> bytes = model_bytes();
  for (size_t size : {size_t{0}, size_t{4}, size_t{8}, size_t{100}, size_t{4096}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string error = load_error(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size)));
    EXPECT_NE(error.find("test.tflite"), std::string::npos) << error;
  }
  // Flipped bytes anywhere must give an error or a model, never a crash.
  std::mt19937 random(12345);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> damaged = bytes;
    for (int k = 0; k < 4; ++k) damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    (void)load_error(damaged);
  }
  // The header region holds the offsets everything hangs on.
  for (size_t i = 0; i < 64; ++i) {
    std::vector<uint8_t> damaged = bytes;
    damaged[i] ^= 0xFF;
    (void)load_error(damaged);
  }
}

TEST(ModelReader, FilesThatAreNotTheModelGiveClearErrors) {
  const std::string& dir = scratch_dir();
  EXPECT_THROW(make_detector(fd::RunningMode::IMAGE, dir), fd::Error);  // a directory
  EXPECT_THROW(make_detector(fd::RunningMode::IMAGE, dir + "/no-such-model.tflite"), fd::Error);
  const std::string text = dir + "/not-a-model.tflite";
  std::ofstream(text) << "this is not a model at all";
  try {
    make_detector(fd::RunningMode::IMAGE, text);
    ADD_FAILURE() << "a text file was accepted";
  } catch (const fd::Error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos);
  }
}

// Inputs the fuzzer found, kept as byte edits of the model (the output of
// `cmp -l model input`: 1-based offset, old and new byte in octal).
std::vector<uint8_t> apply_edits(std::vector<uint8_t> bytes, const std::string& edits_path) {
  std::ifstream edits(edits_path);
  size_t offset;
  std::string before, after;
  while (edits >> offset >> before >> after) {
    if (offset - 1 >= bytes.size()) bytes.resize(offset, 0);
    bytes[offset - 1] = static_cast<uint8_t>(std::stoi(after, nullptr, 8));
  }
  return bytes;
}

TEST(ModelReader, InputsFoundByFuzzingGiveAModelOrAnError) {
  for (const char* name : {"unused-convolution-output.cmp"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes =
        apply_edits(model_bytes(), PD_SOURCE_DIR "/tests/model_regressions/" + std::string(name));
    const std::string path = scratch_dir() + "/regression.tflite";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    try {
      make_detector(fd::RunningMode::IMAGE, path)->detect(fd::Image(fd::ImageFormat::SRGB, load_rgb("astronaut.png")));
    } catch (const fd::Error&) {
    }
  }
}

TEST(Inference, OperationsWhoseResultsNothingReadsAreLeftOut) {
  const std::vector<uint8_t> bytes = fd::read_model_file(kModel);
  fd::ModelGraph graph = fd::parse_model(bytes.data(), bytes.size());
  // A dead branch: a ReLU of the input that nothing reads.
  fd::Tensor dead;
  dead.name = "dead";
  dead.shape = graph.tensors[graph.input].shape;
  graph.tensors.push_back(dead);
  fd::Operation relu;
  relu.kind = fd::OpKind::Relu;
  relu.inputs = {graph.input};
  relu.output = static_cast<int>(graph.tensors.size() - 1);
  graph.operations.insert(graph.operations.begin(), relu);
  fd::Inference inference(graph);
  std::fill(inference.input(), inference.input() + size_t{128} * 128 * 3, 0.0f);
  EXPECT_NO_THROW(inference.run());
}

// A well-formed model of another network: one logistic operator.
std::vector<uint8_t> other_network(int32_t opcode) {
  namespace t = fd::tflite;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<t::Tensor>> tensors = {
      t::CreateTensor(b, b.CreateVector(std::vector<int32_t>{1, 128, 128, 3}), t::TensorType::FLOAT32, 0,
                      b.CreateString("input")),
      t::CreateTensor(b, b.CreateVector(std::vector<int32_t>{1, 896, 16}), t::TensorType::FLOAT32, 0,
                      b.CreateString("regressors")),
  };
  auto op = t::CreateOperator(b, 0, b.CreateVector(std::vector<int32_t>{0}), b.CreateVector(std::vector<int32_t>{1}));
  auto subgraph = t::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(std::vector<int32_t>{0}),
                                    b.CreateVector(std::vector<int32_t>{1}), b.CreateVector(std::vector{op}));
  auto code = t::CreateOperatorCode(b, static_cast<int8_t>(opcode), 0, 1, static_cast<t::BuiltinOperator>(opcode));
  std::vector<flatbuffers::Offset<t::Buffer>> buffers = {t::CreateBuffer(b)};
  auto model = t::CreateModel(b, 3, b.CreateVector(std::vector{code}), b.CreateVector(std::vector{subgraph}), 0,
                              b.CreateVector(buffers));
  t::FinishModelBuffer(b, model);
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(ModelReader, RefusesOperatorsAndNetworksItDoesNotRun) {
  const std::string logistic = load_error(other_network(14));
  EXPECT_NE(logistic.find("operator code 14"), std::string::npos) << logistic;
  // A supported operator in a network of the wrong shape is refused too.
  const std::string relu = load_error(other_network(19));
  EXPECT_NE(relu.find("test.tflite"), std::string::npos) << relu;
}

}  // namespace
