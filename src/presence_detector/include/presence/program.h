#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "process_lock.h"
#include "sampling_loop.h"

namespace presence {

// Exit statuses, beside 0 after a requested stop; those above 2 as sysexits.h numbers them.
constexpr int kExitExpectedFailure = 1;  // no model file, camera not open
constexpr int kExitUsage = 2;            // the camera index argument is not an integer
constexpr int kExitBadModel = 65;        // EX_DATAERR: the model file exists but cannot be loaded
constexpr int kExitFailure = 70;         // EX_SOFTWARE: any other failure (the lock, an unexpected error)
constexpr int kExitIoError = 74;         // EX_IOERR: the camera stopped delivering, or the status channel failed
constexpr int kExitSignalBase = 128;     // + the interrupting signal: 130 SIGINT, 143 SIGTERM, 129 SIGHUP

using CaptureOpener = std::function<std::unique_ptr<cv::VideoCapture>(int camera_index)>;
using ProcessLock = std::function<LockOutcome(const LockRequest& request)>;

struct ProgramSetup {
  std::string program_name = "presence_detector";
  std::string program_dir;     // directory of the program's main source file (development runs)
  CaptureOpener open_capture;  // the camera, or a stand-in
  // What a user can do when the camera did not open, for standard error after the error line. Empty: nothing said.
  std::function<std::string(int camera_index)> camera_hint;
  LoopEnvironment loop = real_loop_environment();
  int status_fd = -1;  // where status lines go; -1: standard output
  // Installed after the resolution line, before the first frame; a failure
  // ends the run through the loop's clean-up. Empty: the process stays
  // unlocked and removes the stop signal file itself.
  ProcessLock lock;
  // What the loop still opens for reading once locked (the replay's video).
  std::vector<std::string> readable_after_lock;
};

// The face detector as the program runs it: video mode, the model at
// `model_path`, a face counted from a score of 0.5; every other option the default.
face_detector::FaceDetectorOptions detector_options(const std::string& model_path);

// The whole run: start-up, then the sampling loop. Returns the exit status.
int run_program(int argc, char** argv, const ProgramSetup& setup);

// Opens a camera by index with the system's camera backend, named (camera_open_linux.cpp,
// camera_open_macos.cpp).
std::unique_ptr<cv::VideoCapture> open_camera(int camera_index);

}  // namespace presence
