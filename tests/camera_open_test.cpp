// The camera as the program opens it on Linux, through a stand-in for
// OpenCV's capture that records what the open was given.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>

#include "camera_open.h"

using namespace presence;

namespace {

constexpr const char* kReadTimeout = "OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT";

// A stalled V4L2 read waits at most a second, whatever the host's environment
// said: the setting is in place when the capture is made, and the index goes
// to the V4L2 backend unchanged.
TEST(CameraOpen, TheCaptureIsMadeWithAOneSecondReadTimeoutOnV4l2) {
  const struct {
    const char* what;
    std::optional<std::string> host_value;
  } cases[] = {{"unset", std::nullopt}, {"OpenCV's default", "10"}, {"no timeout", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.host_value)
      ::setenv(kReadTimeout, c.host_value->c_str(), 1);
    else
      ::unsetenv(kReadTimeout);
    std::string seen = "(unset)";
    int seen_index = -1, seen_api = -1;
    const auto capture = open_camera_with(205, [&](int index, int api) {
      const char* value = std::getenv(kReadTimeout);
      if (value) seen = value;
      seen_index = index;
      seen_api = api;
      return std::make_unique<cv::VideoCapture>();
    });
    EXPECT_NE(capture, nullptr);
    EXPECT_EQ(seen, "1");
    EXPECT_EQ(seen_index, 205);
    EXPECT_EQ(seen_api, cv::CAP_V4L2);
  }
  ::unsetenv(kReadTimeout);
}

}  // namespace
