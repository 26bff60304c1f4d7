// raw_frame PHOTO WIDTH HEIGHT OUT
// One frame of WIDTHxHEIGHT pixels from a photograph, as raw 24-bit blue-green-red
// bytes (V4L2's BGR3): the photograph's centre cut to the frame's shape, then scaled.
// The camera check writes such frames to a virtual camera's output device.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fprintf(stderr, "usage: raw_frame PHOTO WIDTH HEIGHT OUT\n");
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (photo.empty() || width <= 0 || height <= 0) {
    (void)std::fprintf(stderr, "raw_frame: cannot read %s, or the size is not positive\n", argv[1]);
    return 1;
  }
  // The largest centred cut with the frame's aspect ratio.
  const double scale = std::min(static_cast<double>(photo.cols) / width, static_cast<double>(photo.rows) / height);
  const int cut_width = std::max(1, static_cast<int>(width * scale));
  const int cut_height = std::max(1, static_cast<int>(height * scale));
  const cv::Rect cut((photo.cols - cut_width) / 2, (photo.rows - cut_height) / 2, cut_width, cut_height);
  cv::Mat frame;
  cv::resize(photo(cut), frame, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  std::ofstream out(argv[4], std::ios::binary);
  for (int row = 0; row < frame.rows; ++row)
    out.write(reinterpret_cast<const char*>(frame.ptr(row)), static_cast<std::streamsize>(frame.cols) * 3);
  if (!out.flush()) {
    (void)std::fprintf(stderr, "raw_frame: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
