// Runs the face detector on image files and prints one JSON line per image.
//   detect_faces [--min-confidence C] [--model PATH] [--annotate DIR] IMAGE...
// --min-confidence  the detection threshold, in [0, 1] (default 0.5)
// --model           the model file (default: the one this build fetched)
// --annotate        also writes each image with its detections drawn, into DIR
// The exit status is 1 when an image could not be read, its drawing not written, or its line not delivered.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_detector/face_detector.h"
#include "image_file.h"
#include "json_text.h"
#include "path_text.h"
#include "presence/image_header.h"

namespace {

struct Arguments {
  float min_confidence = 0.5f;
  std::string annotate_dir;
  std::string model_path;
  std::vector<std::string> images;
};

[[noreturn]] void usage(const std::string& problem) {
  (void)std::fprintf(
      stderr, "detect_faces: %s\nusage: detect_faces [--min-confidence C] [--model PATH] [--annotate DIR] IMAGE...\n",
      problem.c_str());
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--min-confidence") {
      const std::string text = value();
      char* end = nullptr;
      const float c = std::strtof(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(c >= 0.0f && c <= 1.0f)) usage("--min-confidence takes a number in [0, 1]");
      args.min_confidence = c;
    } else if (arg == "--annotate") {
      args.annotate_dir = value();
    } else if (arg == "--model") {
      args.model_path = value();
    } else if (arg == "--") {
      for (++i; i < argc; ++i) args.images.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage("unknown option " + arg);
    } else {
      args.images.push_back(arg);
    }
  }
  if (args.images.empty()) usage("no image given");
  return args;
}

std::string fixed(double value, int decimals) {
  char text[400];  // the widest double, -1.8e308, takes 311 characters before its decimals
  const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
  if (length < 0 || length >= static_cast<int>(sizeof text)) throw std::runtime_error("cannot format a number");
  return text;
}

// Writes the image with its detections drawn into `dir`; false, with a
// message on standard error, when the file cannot be written.
bool annotate(const cv::Mat& bgr, const face_detector::FaceDetectorResult& result, const std::string& path,
              const std::string& dir) {
  cv::Mat canvas = bgr.clone();
  for (const auto& d : result.detections) {
    const auto& b = d.bounding_box;
    cv::rectangle(canvas, cv::Rect(b.origin_x, b.origin_y, b.width, b.height), cv::Scalar(0, 255, 0), 2);
    for (const auto& k : d.keypoints)
      cv::circle(canvas,
                 cv::Point(static_cast<int>(k.x * static_cast<float>(canvas.cols)),
                           static_cast<int>(k.y * static_cast<float>(canvas.rows))),
                 3, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::putText(canvas, fixed(d.categories.at(0).score, 2), cv::Point(b.origin_x, std::max(12, b.origin_y - 4)),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 255, 0), 1);
  }
  const std::string annotated = dir + "/" + text::last_component(path) + ".annotated.png";
  bool written = false;
  try {
    written = cv::imwrite(annotated, canvas);  // false, and silent, when the file cannot be opened
  } catch (const cv::Exception& e) {
    (void)std::fprintf(stderr, "detect_faces: %s\n", e.what());
  }
  if (!written) (void)std::fprintf(stderr, "detect_faces: cannot write %s\n", annotated.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenCV's log, and the image decoders' warnings that go to it, only when asked for.
  if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::setNumThreads(0);  // sequential: no OpenCV worker threads
  const Arguments args = parse(argc, argv);
  face_detector::FaceDetectorOptions options;
  options.base_options.model_asset_path = args.model_path.empty() ? std::string(PD_MODEL_PATH) : args.model_path;
  options.running_mode = face_detector::RunningMode::IMAGE;
  options.min_detection_confidence = args.min_confidence;
  std::unique_ptr<face_detector::FaceDetector> detector;
  try {
    detector = face_detector::FaceDetector::create_from_options(options);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "detect_faces: %s\n", e.what());
    return 1;
  }
  bool all_ok = true;
  for (const std::string& path : args.images) {
    std::string line = "{\"image\": ";
    text::append_json_string(line, path);
    try {
      // Only an image whose header the detector takes is decoded, from the
      // bytes checked: the decoder allocates and works for what is declared.
      const std::vector<unsigned char> bytes = read_image_file(path);
      (void)presence::checked_image_header(bytes.data(), bytes.size());
      const cv::Mat bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
      if (bgr.empty()) throw std::runtime_error("cannot read the image");
      cv::Mat rgb;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      const auto result = detector->detect(face_detector::Image(face_detector::ImageFormat::SRGB, rgb));
      line += ", \"width\": " + std::to_string(rgb.cols) + ", \"height\": " + std::to_string(rgb.rows) +
              ", \"detections\": [";
      for (size_t i = 0; i < result.detections.size(); ++i) {
        const auto& d = result.detections[i];
        const auto& b = d.bounding_box;
        if (i) line += ", ";
        line += "{\"score\": " + fixed(d.categories.at(0).score, 6) + ", \"box\": [" + std::to_string(b.origin_x) +
                ", " + std::to_string(b.origin_y) + ", " + std::to_string(b.width) + ", " + std::to_string(b.height) +
                "], \"keypoints\": [";
        for (size_t k = 0; k < d.keypoints.size(); ++k) {
          if (k) line += ", ";
          line += "[" + fixed(d.keypoints[k].x, 4) + ", " + fixed(d.keypoints[k].y, 4) + "]";
        }
        line += "]}";
      }
      line += "]}";
      if (!args.annotate_dir.empty() && !annotate(bgr, result, path, args.annotate_dir)) all_ok = false;
    } catch (const std::exception& e) {
      line = "{\"image\": ";
      text::append_json_string(line, path);
      line += ", \"error\": ";
      text::append_json_string(line, e.what());
      line += "}";
      all_ok = false;
    }
    std::printf("%s\n", line.c_str());
    if (std::fflush(stdout) != 0) all_ok = false;  // a result the caller never got
  }
  return all_ok ? 0 : 1;
}
