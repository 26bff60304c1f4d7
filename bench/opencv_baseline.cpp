// The memory floor: a program that only loads and touches the OpenCV libraries
// the detector links, so the detector's own share of its peak RSS shows.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

int main() {
  cv::setNumThreads(0);
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  cv::VideoCapture capture;
  std::vector<uchar> encoded;
  cv::imencode(".png", rgb, encoded);
  return capture.isOpened() || encoded.empty() ? 1 : 0;
}
