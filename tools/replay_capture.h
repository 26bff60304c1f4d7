#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "avi_frames.h"

// A stand-in camera that plays a video file or image sequence at its own frame
// rate (15 fps when the file does not say, as for image sequences) and starts
// again from the first frame at the end, so that it runs until stopped, as a
// camera would. Size and rate requests are refused, as by a camera that keeps
// its own mode; the size it reports is that of its first frame (as its header
// declares it), whatever the file's own header says.
//
// It hands over frames as V4L2 does: by default 8-bit blue-green-red,
// whatever kind of PNG, JPEG or BMP they were stored as; with
// CAP_PROP_CONVERT_RGB off, an AVI's frames as stored (CAP_PROP_FOURCC: MJPG,
// the JPEG's bytes; YUYV, the 4:2:2 bytes), so that the program checks and
// decodes them as it does a camera's. A frame whose header declares more
// pixels (or scans) than the detector takes is never decoded here: its read
// throws (raw frames are left to the program, which checks them as a camera's).
//
// A path with a printf-style number (frames/%04d.png) is an image sequence;
// any other path is an AVI file with MJPG or YUY2 frames. Both are read here,
// frame by frame, each header read from the bytes that are then decoded;
// nothing is decoded by another reader, so the replay behaves the same on
// every system and says nothing on a good run.
class ReplayCapture : public cv::VideoCapture {
 public:
  // `frames_delivered`, when given, counts the frames handed out; it outlives the capture.
  // `fps`, when given, replaces the file's own rate.
  explicit ReplayCapture(const std::string& path, long* frames_delivered = nullptr,
                         std::optional<double> fps = std::nullopt);
  bool read(cv::OutputArray image) override;
  bool set(int property, double value) override;
  // CAP_PROP_FPS is the rate at which frames are delivered.
  double get(int property) const override;
  bool isOpened() const override;
  void release() override;
  // From `seconds` after now on, every read fails at once, as an unplugged
  // camera's does.
  void unplug_after(double seconds);
  // Why the capture is not open, in a phrase for a diagnostic; empty when it is.
  const std::string& open_problem() const { return open_problem_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
  };
  bool wait_until_due();
  bool open_video();
  bool next_frame(cv::OutputArray image);
  void check_cost(const std::vector<unsigned char>& bytes) const;
  std::string path_;
  bool sequence_ = false;
  std::vector<std::string> frame_files_;  // an image sequence's, in order
  std::optional<AviFrames> video_;
  std::unique_ptr<std::FILE, FileCloser> video_file_;
  size_t next_ = 0;             // the frame read next
  bool bytes_ready_ = true;     // bytes_ hold frame next_ (the first is read at open)
  std::string video_identity_;  // of the file when its frames were found
  bool open_ = false;
  bool convert_ = true;  // CAP_PROP_CONVERT_RGB
  std::string open_problem_;
  std::vector<unsigned char> bytes_;
  int frame_width_ = 0, frame_height_ = 0;
  double fps_ = 15.0;
  std::chrono::steady_clock::duration frame_period_;
  std::chrono::steady_clock::time_point next_due_;
  bool started_ = false;
  std::optional<std::chrono::steady_clock::time_point> unplug_at_;
  long* frames_delivered_;
};

// Whether `path` names an image sequence: one printf-style integer
// (%d, %u, with an optional 0 and one width digit, as OpenCV accepts).
bool is_image_sequence_pattern(const std::string& path);

// A frame as a camera delivers it: 8-bit, three channels, blue-green-red.
// Grey frames are spread to three channels, alpha is dropped and 16-bit
// samples are scaled to 8 bits. Frames of any other depth are left as they are.
void to_camera_frame(cv::Mat& frame);

// A file's device, inode, size and modification time: it changes when the file is replaced or rewritten.
std::string file_identity(const std::string& path);

// What the replay plays, for the message about a video it cannot read.
std::string readable_video_kinds();
