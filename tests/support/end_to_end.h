#pragma once

// What the end-to-end tests share: the built programs, the status lines of a
// good start-up, and a fixture holding a private TMPDIR for each test, in
// which the stop file is made and a video is written.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "demo_video.h"
#include "path_text.h"
#include "presence/model_location.h"
#include "temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string kDetector = PD_DETECTOR_BIN;
inline const std::string kDevLayoutDetector = PD_DEVLAYOUT_BIN;
inline const std::string kDevLayoutRoot = PD_DEVLAYOUT_ROOT;
inline const std::string kReplay = PD_REPLAY_BIN;
inline const std::string kModel = PD_MODEL_PATH;
inline const std::string kImages = PD_TEST_IMAGE_DIR;
inline const std::string kSourceModelPath =
    std::string(PD_PROGRAM_SOURCE_DIR) + "/../../" + presence::kModelRelativePath;

inline const std::string kStopLine = "{\"info\": \"Stop signal detected, exiting gracefully\"}";
inline const std::string kExitLine = "{\"info\": \"Presence detector exited\"}";

inline std::string info(const std::string& text) { return "{\"info\": \"" + text + "\"}"; }

// The four lines of a good start-up on camera 0 (the replay's 320x240 video).
inline std::vector<std::string> startup_lines() {
  return {info("Starting presence detector with camera index 0"), info("Model path: " + kSourceModelPath),
          info("Camera 0 opened successfully"), info("Camera resolution: 320x240")};
}

inline bool is_resolution_line(const std::string& line) {
  return line.find("Camera resolution: ") != std::string::npos;
}
inline bool is_score(const std::string& line) { return line.rfind("{\"score\": ", 0) == 0; }

// The lines a run wrote, without the empty ones of a pipe filled before it began.
inline std::vector<std::string> without_filler(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (!line.empty()) kept.push_back(line);
  return kept;
}

// The environment every run of the detector gets. On macOS, OpenCV would otherwise ask
// for camera permission at each open, and a dialog would wait for someone at the desk.
// Appends to a sanitizer's options as this test was given them.
inline void add_option(ChildProcess::Options& options, const std::string& variable, const std::string& option) {
  const char* given = std::getenv(variable.c_str());
  options.set_env[variable] = (given && *given ? std::string(given) + ":" : "") + option;
}

inline ChildProcess::Options detector_options(const std::string& tmpdir) {
  ChildProcess::Options options;
  options.set_env["TMPDIR"] = tmpdir;
  // Runs that reach the sampling loop are locked; the sanitizers' checks
  // that need a new pipe, thread or process cannot work there.
  add_option(options, "ASAN_OPTIONS", "detect_leaks=0");
  add_option(options, "UBSAN_OPTIONS", "suppressions=" + std::string(PD_SOURCE_DIR) + "/tests/locked-run.supp");
#ifdef __APPLE__
  options.set_env["OPENCV_AVFOUNDATION_SKIP_AUTH"] = "1";
#endif
  return options;
}

// Whether camera 0 opens, as the detector itself finds (no device path tells on every
// system). A stop request waits in advance, so an opened camera ends the run at once.
inline bool has_camera() {
  static const bool opens = [] {
    TempDir dir("presence-camera-probe");
    std::ofstream(dir.path() + "/presence_detector.stop") << "";
    ChildProcess child({kDetector}, detector_options(dir.path()));
    const auto lines = child.read_all_lines();
    child.wait();
    return std::find(lines.begin(), lines.end(), info("Camera 0 opened successfully")) != lines.end();
  }();
  return opens;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { options_ = detector_options(dir_); }

  std::string stop_path() const { return dir_ + "/presence_detector.stop"; }
  bool stop_file_exists() const {
    struct stat s {};
    return lstat(stop_path().c_str(), &s) == 0;
  }
  void request_stop() const { std::ofstream(stop_path()) << ""; }

  // Asks for a stop and reads the run to its end: the stop line and the exit
  // line last, status 0. Returns the lines read after the request.
  std::vector<std::string> stop_and_expect_clean_exit(ChildProcess& child) {
    request_stop();
    std::vector<std::string> rest = child.read_all_lines();
    const ChildProcess::Exit exit = child.wait();
    EXPECT_TRUE(exit.exited && exit.code == 0) << exit.code << " " << child.stderr_text();
    EXPECT_GE(rest.size(), 2u);
    if (rest.size() >= 2) {
      EXPECT_EQ(rest[rest.size() - 2], kStopLine);
      EXPECT_EQ(rest.back(), kExitLine);
    }
    return rest;
  }

  // A bundle in the temporary directory holding a copy of the detector.
  std::string make_bundle(const std::string& parent) {
    std::string contents = parent + "/PresenceDetector.app/Contents";
    std::filesystem::create_directories(contents + "/MacOS");
    std::filesystem::create_directories(
        text::parent_directory(contents + "/Resources/" + presence::kModelRelativePath));
    std::filesystem::copy_file(kDetector, contents + "/MacOS/presence_detector",
                               std::filesystem::copy_options::overwrite_existing);
    return contents;
  }

  std::string video() {
    std::string path = dir_ + "/faces-then-none.avi";
    EXPECT_TRUE(write_demo_video(path, kImages + "/astronaut.png", kImages + "/coffee.png", 2.0, 2.0));
    return path;
  }

  // Reads lines up to and including the one that `done` accepts.
  std::vector<std::string> read_until(ChildProcess& child, const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout = 30s) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child.read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
      if (done(*line)) break;
    }
    return lines;
  }

  TempDir temp_{"presence-e2e"};
  const std::string dir_ = temp_.path();
  ChildProcess::Options options_;
};

// The signals a host, a terminal or a service manager sends to end a run.
struct InterruptingSignal {
  int number;
  const char* name;
};
inline const InterruptingSignal kInterruptingSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

}  // namespace e2e
