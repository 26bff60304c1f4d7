#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "camera_frames.h"
#include "camera_index.h"
#include "camera_open.h"
#include "descriptors.h"
#include "face_detector/face_detector.h"
#include "interrupt.h"
#include "model_location.h"
#include "path_text.h"
#include "posix/errors.h"
#include "posix/io.h"
#include "sanitizer_reads.h"
#include "status_lines.h"
#include "stderr_relay.h"
#include "stop_file_remover.h"
#include "stop_signal.h"
#include "terminal_text.h"

namespace presence {
namespace {

// One line on standard error, in one write: a message that spans lines (an
// OpenCV exception's does) is joined into one. Whatever cannot be written is dropped.
void diagnose(const std::string& program, const std::string& message) {
  std::string line = program + ": ";
  for (const char ch : message) line += (ch == '\n' || ch == '\r') ? ' ' : ch;
  while (line.back() == ' ') line.pop_back();
  line += '\n';
  (void)posix::write_whole(STDERR_FILENO, line.data(), line.size(), posix::WhenFull::kDrop);
}

// What the camera backend wrote to fd 2 during the open, a diagnostic a line.
void pass_on_backend_text(const std::string& program, const std::string& text) {
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = std::min(text.find('\n', begin), text.size());
    if (end > begin) diagnose(program, "camera backend: " + text::printable(text.substr(begin, end - begin)));
    begin = end + 1;
  }
}

// The status of a run that a failure ended: an interrupt that has arrived
// decides it, whichever call it cut short, even when that call reported it as
// a failure of its own (EINTR).
int failure_status(int status) { return interrupt_requested() ? kExitSignalBase + interrupt_signal() : status; }

// The command line and the version it belongs to, for a bad argument's diagnostic and as the answer to --help.
std::string usage_line(const std::string& program) {
  return "usage: " + program + " [camera_index] (version " PD_VERSION ", host protocol " PD_PROTOCOL_VERSION ")";
}

bool is_help_request(const std::string& argument) {
  return argument == "--help" || argument == "-h" || argument == "--version";
}

// Why the host cannot make the stop signal file in its directory as things
// stand (it does not exist, or is not a directory this user may write in), or
// "" when it can. A directory made or changed later still works: the path is
// resolved at every test.
std::string stop_directory_problem(const StopSignal& stop) {
  const bool by_descriptor = stop.directory_fd() >= 0;  // a path too long for one call
  const std::string dir = text::parent_directory(stop.path());
  const int at = by_descriptor ? stop.directory_fd() : AT_FDCWD;
  const char* name = by_descriptor ? "." : dir.c_str();
  struct stat info {};
  if (::fstatat(at, name, &info, 0) != 0)
    return errno == ENOENT ? "does not exist" : posix::failure("cannot be reached", errno);
  if (!S_ISDIR(info.st_mode)) return "is not a directory";
  if (::faccessat(at, name, W_OK | X_OK, AT_EACCESS) != 0)
    return posix::failure("is not a directory this user can write in", errno);
  return "";
}

int truncate_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

int start_and_sample(int camera_index, const ProgramSetup& setup, StatusWriter& out) {
  // One stop signal for the whole run, tested by the loop and, once the
  // process is locked, removed by the remover.
  const StopSignal stop_signal = StopSignal::from_environment();
  if (!stop_signal.unusable_reason().empty()) {
    diagnose(setup.program_name, "the stop signal file " + text::printable(stop_signal.path()) +
                                     " can never be seen (" + text::printable(stop_signal.unusable_reason()) +
                                     "): only a signal can end this run");
  } else {
    const std::string problem = stop_directory_problem(stop_signal);
    if (!problem.empty())
      diagnose(setup.program_name, "the stop signal file " + text::printable(stop_signal.path()) +
                                       " cannot be made now (its directory, TMPDIR, " + text::printable(problem) +
                                       "): until it can, only a signal ends this run");
  }
  // Forked before the model and the camera are open, so that it holds neither.
  std::optional<StopFileRemover> remover;
  if (setup.lock) remover.emplace(stop_signal);

  const std::string index_text = std::to_string(camera_index);
  out.info("Starting presence detector with camera index " + index_text);

  const std::string model_path = locate_model(setup.program_dir);
  out.info("Model path: " + model_path);
  if (!path_exists(model_path)) {
    out.error("Model file not found at " + model_path);
    return kExitExpectedFailure;
  }
  check_interrupt();

  const std::unique_ptr<face_detector::FaceDetector> detector =
      face_detector::FaceDetector::create_from_options(detector_options(model_path));
  check_interrupt();

  // A camera backend may write to fd 2 itself (AVFoundation's "not authorized" messages, past
  // OpenCV's log level): that is OpenCV's log, for the developer who asks for it.
  std::unique_ptr<cv::VideoCapture> capture;
  const std::string backend_said = capture_standard_error([&] { capture = setup.open_capture(camera_index); });
  if (std::getenv("OPENCV_LOG_LEVEL")) pass_on_backend_text(setup.program_name, backend_said);
  check_interrupt();  // an interrupt can make the open fail; it is the interrupt that ended the run
  if (!capture || !capture->isOpened()) {
    out.error("Could not open camera " + index_text);
    if (setup.camera_hint) diagnose(setup.program_name, setup.camera_hint(camera_index));
    return kExitExpectedFailure;
  }
  out.info("Camera " + index_text + " opened successfully");
  // A camera may refuse or adjust any of these; that is no failure.
  capture->set(cv::CAP_PROP_FRAME_WIDTH, 320);
  capture->set(cv::CAP_PROP_FRAME_HEIGHT, 240);
  capture->set(cv::CAP_PROP_FPS, 15);
  const int actual_width = truncate_to_int(capture->get(cv::CAP_PROP_FRAME_WIDTH));
  const int actual_height = truncate_to_int(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
  out.info("Camera resolution: " + std::to_string(actual_width) + "x" + std::to_string(actual_height));
  const FrameFormat format{choose_frame_encoding(*capture), actual_width, actual_height};
  check_interrupt();

  LoopEnvironment loop = setup.loop;
  if (setup.lock) {
    loop.lock_down = [&setup, &out, &remover] {
      // Without its remover the locked process could not remove the stop file.
      if (!remover->running()) throw ProcessLockError("cannot lock the process: " + remover->failure());
      std::vector<std::string> readable = setup.readable_after_lock;
      for (std::string& path : sanitizer_reads_after_lock()) readable.push_back(std::move(path));
      const LockOutcome outcome = setup.lock(LockRequest{out.fd(), remover->channel_fd(), readable});
      for (const std::string& layer : outcome.missing_layers)
        diagnose(setup.program_name, "locked without the " + layer);
    };
  }
  loop.should_stop = [&stop_signal] { return stop_signal.should_stop(); };
  loop.remove_stop_signal = [&setup, &stop_signal, &remover] {
    const StopRemoval removal = remover && remover->running() ? remover->remove() : stop_signal.remove();
    const std::string problem = stop_removal_problem(text::printable(stop_signal.path()), removal);
    if (!problem.empty()) diagnose(setup.program_name, problem);
  };
  run_sampling_loop(*capture, format, face_test_for(*detector), out, loop);
  return 0;
}

}  // namespace

// The platform's backend and settings (camera_open_<platform>.cpp), with OpenCV's own capture.
std::unique_ptr<cv::VideoCapture> open_camera(int camera_index) {
  return open_camera_with(camera_index,
                          [](int index, int api) { return std::make_unique<cv::VideoCapture>(index, api); });
}

face_detector::FaceDetectorOptions detector_options(const std::string& model_path) {
  face_detector::FaceDetectorOptions options;
  options.base_options.model_asset_path = model_path;
  options.running_mode = face_detector::RunningMode::VIDEO;
  options.min_detection_confidence = 0.5f;
  return options;
}

int run_program(int argc, char** argv, const ProgramSetup& setup) {
  bool stdout_was_closed = false;
  if (!open_closed_standard_fds(stdout_was_closed)) return kExitFailure;  // nowhere to say why
  // A host that closes its end of the pipe makes the next write fail instead of killing us.
  (void)::signal(SIGPIPE, SIG_IGN);  // fails only for an invalid signal number
  install_interrupt_handler();
  // OpenCV's own log (a backend that does not take a file, a failed camera open, the image
  // decoders' warnings) is for the developer who asks for it: a host that logs our standard
  // error would otherwise show a warning for every good run.
  if (!std::getenv("OPENCV_LOG_LEVEL")) cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::setNumThreads(0);  // sequential: the program starts no threads of its own

  const std::string& name = setup.program_name;
  int camera_index = 0;
  if (argc > 1) {
    const std::string argument = argv[1];
    if (is_help_request(argument)) {
      // Still not a camera index: the command line takes nothing else, and a host sees the same status.
      const std::string line = usage_line(name) + "\n";
      (void)posix::write_whole(STDERR_FILENO, line.data(), line.size(), posix::WhenFull::kDrop);
      return kExitUsage;
    }
    const CameraIndexArgument parsed = parse_camera_index(argument);
    if (!parsed.index) {
      diagnose(name, "camera index '" + text::printable(argument) + "' " + parsed.problem + "; " + usage_line(name));
      return kExitUsage;
    }
    camera_index = *parsed.index;
  }

  const int status_fd = setup.status_fd >= 0 ? setup.status_fd : take_status_channel(stdout_was_closed);
  StatusWriter out(status_fd, setup.loop.interrupted);
  try {
    return start_and_sample(camera_index, setup, out);
  } catch (const Interrupted& e) {
    diagnose(name, e.what());
    return kExitSignalBase + e.signal_number();
  } catch (const CameraSilent& e) {
    diagnose(name, "camera " + std::to_string(camera_index) + " " + e.what());
    return failure_status(kExitIoError);
  } catch (const StatusLineError& e) {
    diagnose(name, e.what());
    return failure_status(kExitIoError);
  } catch (const face_detector::ModelLoadError& e) {
    diagnose(name, e.what());
    return failure_status(kExitBadModel);
  } catch (const std::exception& e) {
    diagnose(name, e.what());
    return failure_status(kExitFailure);
  } catch (...) {
    diagnose(name, "unknown failure");
    return failure_status(kExitFailure);
  }
}

}  // namespace presence
