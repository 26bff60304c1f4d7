// make_demo_video OUT.avi FACE_PHOTO EMPTY_PHOTO [FACE_SECONDS EMPTY_SECONDS]
// A short video for presence_replay: a face, then none.

#include <cstdio>
#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

#include "demo_video.h"

int main(int argc, char** argv) {
  // OpenCV's log, and the image decoders' warnings that go to it, only when asked for.
  if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (argc != 4 && argc != 6) {
    (void)std::fprintf(stderr, "usage: make_demo_video OUT.avi FACE_PHOTO EMPTY_PHOTO [FACE_SECONDS EMPTY_SECONDS]\n");
    return 2;
  }
  const double face_seconds = argc == 6 ? std::atof(argv[4]) : 3.0;
  const double empty_seconds = argc == 6 ? std::atof(argv[5]) : 3.0;
  if (!write_demo_video(argv[1], argv[2], argv[3], face_seconds, empty_seconds)) {
    (void)std::fprintf(stderr, "make_demo_video: cannot read the photographs or write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
