// Whole-program figures for the detector, driven through presence_replay on a
// generated 320x240 MJPG video at 15 fps (and a YUYV copy of it, as most webcams
// deliver 320x240): CPU per processed frame, share of a
// core, peak memory (sampling, and on the path where no camera opens) against a
// bare OpenCV program, start-up times, shared objects mapped, the gaps between
// score lines and stop latency.
// Several build trees (e.g. the slim static OpenCV and the system's shared one)
// are measured in the same run, their runs interleaved, so that the machine's
// load falls on each alike. The first build's figures are the summary's own; the
// others are written beside them under their names. Prints a table and writes
// the figures as JSON.
//
//   program_bench --build NAME=DIR [--build NAME=DIR ...] --images DIR --out FILE.json
//                 [--seconds N] [--runs R] [--stops S]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avi_frames.h"
#include "child_process.h"
#include "demo_video.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is in kB on Linux, in bytes on macOS.
#ifdef __APPLE__
double peak_mb(const struct rusage& u) { return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0); }
#else
double peak_mb(const struct rusage& u) { return static_cast<double>(u.ru_maxrss) / 1024.0; }
#endif

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double med() const { return median(values); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

// One build tree's programs and figures.
struct Build {
  std::string name, replay, detector, baseline;
  Series to_line2, to_line6, startup_cpu, objects_mapped, frames, cpu_per_frame, cpu_per_frame_yuyv, core_share, fps,
      peak_rss, no_camera_rss, baseline_rss, baseline_run;
  Series score_gaps;  // ms between successive score lines while frames come, every sampling run
};

struct Settings {
  std::vector<Build> builds;
  std::string images, out, work;
  double seconds = 20.0;
  int runs = 3;
  int stops = 20;
};

[[noreturn]] void fail(const std::string& why) {
  (void)std::fprintf(stderr, "program_bench: %s\n", why.c_str());
  std::exit(1);
}

bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Distinct shared objects mapped into a running process; -1 where /proc cannot tell.
int objects_mapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return -1;
  std::set<std::string> objects;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.find(".so") != std::string::npos) objects.insert(path);
  }
  return static_cast<int>(objects.size());
}

// A camera index with no device behind it, for the path where no camera opens. Linux
// names its cameras /dev/videoN; macOS names none there (index 0 may well be the Mac's
// own camera), so an index beyond the cameras any Mac has.
int absent_camera_index() {
#ifdef __linux__
  for (int index = 0;; ++index)
    if (access(("/dev/video" + std::to_string(index)).c_str(), F_OK) != 0) return index;
#else
  return 999;
#endif
}

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {
    options_.set_env["TMPDIR"] = s_.work;
#ifdef __APPLE__
    // No camera permission dialog for the runs that open a camera index, as in the tests.
    options_.set_env["OPENCV_AVFOUNDATION_SKIP_AUTH"] = "1";
#endif
    video_ = s_.work + "/bench.avi";
    if (!write_demo_video(video_, s_.images + "/astronaut.png", s_.images + "/coffee.png", 3.0, 3.0))
      fail("cannot write the benchmark video");
    // The same frames as a camera that sends YUYV delivers them.
    yuyv_video_ = s_.work + "/bench-yuyv.avi";
    if (!write_yuyv_copy(video_, yuyv_video_)) fail("cannot write the YUYV benchmark video");
  }

  std::string stop_path() const { return s_.work + "/presence_detector.stop"; }
  void request_stop() const { std::ofstream(stop_path()) << ""; }

  // Reads the four lines of a good start-up (1, 2, 5, 6); returns when lines 2 and 6 came after
  // `start`, and the shared objects mapped when line 2 was out.
  struct Startup {
    double line2 = -1, line6 = -1;
    int objects = -1;
  };
  Startup read_startup(ChildProcess& child, Clock::time_point start) {
    Startup startup;
    for (int n = 1; n <= 4; ++n) {
      const auto line = child.read_line(30s);
      if (!line) fail("the detector ended during start-up: " + child.stderr_text());
      if (n == 2) {
        startup.line2 = seconds_between(start, Clock::now());
        startup.objects = objects_mapped(child.pid());
      }
      if (n == 4) {
        if (line->find("Camera resolution") == std::string::npos) fail("unexpected start-up line " + *line);
        startup.line6 = seconds_between(start, Clock::now());
      }
    }
    return startup;
  }

  long frames_from(const std::string& diagnostics) {
    const std::string key = "delivered ";
    const size_t at = diagnostics.rfind(key);
    if (at == std::string::npos) fail("no frame count from presence_replay");
    return std::atol(diagnostics.c_str() + at + key.size());
  }

  // Each measurement below runs once for every build in turn, then again.
  template <typename Run>
  void interleaved(int rounds, Run run) {
    for (int i = 0; i < rounds; ++i)
      for (Build& build : s_.builds) run(build);
  }

  void startup_runs() {
    interleaved(11, [&](Build& b) {
      request_stop();  // stops at the first test: start-up alone
      const auto start = Clock::now();
      ChildProcess child({b.replay, video_}, options_);
      const Startup startup = read_startup(child, start);
      child.read_all_lines();
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("a start-up run of " + b.name + " failed");
      b.to_line2.add(startup.line2 * 1000.0);
      b.to_line6.add(startup.line6 * 1000.0);
      b.startup_cpu.add(cpu_seconds(exit.usage));
    });
  }

  void no_camera_runs() {
    const std::string index = std::to_string(absent_camera_index());
    interleaved(5, [&](Build& b) {
      ChildProcess child({b.detector, index}, options_);
      child.read_all_lines();
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 1) fail("the no-camera run of " + b.name + " did not end at the camera");
      b.no_camera_rss.add(peak_mb(exit.usage));
    });
  }

  void steady_runs() {
    interleaved(s_.runs, [&](Build& b) {
      ChildProcess child({b.replay, video_}, options_);
      // Counted here, where the process goes on running: a start-up run may be gone before its maps are read.
      const Startup startup = read_startup(child, Clock::now());
      if (startup.objects >= 0) b.objects_mapped.add(startup.objects);
      const auto sampling_start = Clock::now();
      std::optional<Clock::time_point> last_score;
      while (Clock::now() - sampling_start < std::chrono::duration<double>(s_.seconds)) {
        const auto line = child.read_line(5s);
        if (!line) fail("the detector stopped reporting");
        if (line->rfind("{\"score\": ", 0) != 0) continue;
        const auto now = Clock::now();
        if (last_score) b.score_gaps.add(seconds_between(*last_score, now) * 1000.0);
        last_score = now;
      }
      const Sampled sampled = finish_sampling(child, sampling_start, b);
      b.frames.add(static_cast<double>(sampled.frames));
      b.cpu_per_frame.add(sampled.cpu_per_frame_ms);
      b.core_share.add(sampled.core_share);
      b.fps.add(sampled.fps);
      b.peak_rss.add(sampled.peak_rss);
      // The same run from the YUYV copy: no JPEG decoding, one colour conversion.
      ChildProcess yuyv({b.replay, yuyv_video_}, options_);
      read_startup(yuyv, Clock::now());
      const auto yuyv_start = Clock::now();
      while (Clock::now() - yuyv_start < std::chrono::duration<double>(s_.seconds))
        if (!yuyv.read_line(5s)) fail("the detector stopped reporting on the YUYV video");
      b.cpu_per_frame_yuyv.add(finish_sampling(yuyv, yuyv_start, b).cpu_per_frame_ms);
    });
  }

  struct Sampled {
    long frames;
    double cpu_per_frame_ms, core_share, fps, peak_rss;
  };
  Sampled finish_sampling(ChildProcess& child, Clock::time_point sampling_start, const Build& b) {
    request_stop();
    child.read_all_lines();
    const double sampled = seconds_between(sampling_start, Clock::now());
    const auto exit = child.wait();
    if (!exit.exited || exit.code != 0) fail("a sampling run of " + b.name + " failed");
    const long frames = frames_from(child.stderr_text());
    const double steady_cpu = cpu_seconds(exit.usage) - b.startup_cpu.med();
    return Sampled{frames, steady_cpu / static_cast<double>(frames) * 1000.0, steady_cpu / sampled,
                   static_cast<double>(frames) / sampled, peak_mb(exit.usage)};
  }

  void baseline_runs() {
    interleaved(5, [&](Build& b) {
      if (b.baseline.empty()) return;
      const auto start = Clock::now();
      ChildProcess child({b.baseline}, options_);
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("the baseline program of " + b.name + " failed");
      b.baseline_rss.add(peak_mb(exit.usage));
      b.baseline_run.add(seconds_between(start, Clock::now()) * 1000.0);
    });
  }

  // Stop latency depends on the loop, not on the libraries: the first build only.
  void stop_runs() {
    std::mt19937 random(20261218);
    std::uniform_real_distribution<double> delay(0.0, 1.5);
    const Build& b = s_.builds.front();
    for (int i = 0; i < s_.stops; ++i) {
      ChildProcess child({b.replay, video_}, options_);
      read_startup(child, Clock::now());
      std::this_thread::sleep_for(std::chrono::duration<double>(delay(random)));
      request_stop();
      const auto asked = Clock::now();
      child.read_all_lines();  // standard output closes when the process ends
      stop_latency_.add(seconds_between(asked, Clock::now()) * 1000.0);
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("a stop run failed");
    }
  }

  void report() {
    const std::string cpu = cpu_model();
    const int cores = core_count();
    std::printf("Whole program, presence_replay on a 320x240 MJPG video at 15 fps; %s, %d cores\n", cpu.c_str(), cores);
    std::printf("%-36s", "figure: median (min-max)");
    for (const Build& b : s_.builds) std::printf(" %26s", b.name.c_str());
    std::printf("\n");
    auto row = [&](const char* name, Series Build::*series, double scale = 1.0) {
      std::printf("%-36s", name);
      for (const Build& b : s_.builds) {
        const Series& v = b.*series;
        char cell[64] = "-";
        if (!v.empty()) {
          const int length =
              std::snprintf(cell, sizeof cell, "%.3f (%.3f-%.3f)", v.med() * scale, v.min() * scale, v.max() * scale);
          if (length < 0 || length >= static_cast<int>(sizeof cell)) std::strcpy(cell, "(too wide)");
        }
        std::printf(" %26s", cell);
      }
      std::printf("\n");
    };
    row("CPU per processed frame (ms)", &Build::cpu_per_frame);
    row("CPU per frame, YUYV video (ms)", &Build::cpu_per_frame_yuyv);
    row("share of one core (0..1)", &Build::core_share);
    row("frames processed per second", &Build::fps);
    row("peak RSS, replay (MB)", &Build::peak_rss);
    row("peak RSS, no camera (MB)", &Build::no_camera_rss);
    row("peak RSS, bare OpenCV (MB)", &Build::baseline_rss);
    row("exec to exit, bare OpenCV (ms)", &Build::baseline_run);
    row("exec to line 2 (ms)", &Build::to_line2);
    row("exec to line 6 (ms)", &Build::to_line6);
    row("shared objects mapped at line 2", &Build::objects_mapped);
    row("start-up CPU (ms)", &Build::startup_cpu, 1000.0);
    std::printf("%-36s %.3f ms p50, %.3f ms p99, %.3f ms max (%zu stops, %s)\n", "stop latency",
                percentile(stop_latency_.values, 50), percentile(stop_latency_.values, 99), stop_latency_.max(),
                stop_latency_.values.size(), s_.builds.front().name.c_str());
    for (const Build& b : s_.builds)
      if (!b.score_gaps.empty())
        std::printf("%-36s %.3f ms p50, %.3f ms p99, %.3f ms max (%zu gaps, %s)\n", "gap between score lines",
                    percentile(b.score_gaps.values, 50), percentile(b.score_gaps.values, 99), b.score_gaps.max(),
                    b.score_gaps.values.size(), b.name.c_str());

    std::ofstream json(s_.out);
    const Build& first = s_.builds.front();
    json << "{" << figures(first) << ", \"stop_latency_ms_p50\": " << percentile(stop_latency_.values, 50)
         << ", \"stop_latency_ms_p99\": " << percentile(stop_latency_.values, 99)
         << ", \"stop_latency_ms_max\": " << stop_latency_.max() << ", \"build\": \"" << first.name << "\"";
    for (size_t i = 1; i < s_.builds.size(); ++i)
      json << ", \"" << s_.builds[i].name << "\": {" << figures(s_.builds[i]) << "}";
    json << ", \"cpu_model\": \"" << cpu << "\", \"cores\": " << cores << "}\n";
    std::printf("figures written to %s\n", s_.out.c_str());
  }

 private:
  static std::string figures(const Build& b) {
    auto med = [](const Series& v) { return v.empty() ? std::string("null") : number(v.med()); };
    return "\"cpu_ms_per_frame\": " + med(b.cpu_per_frame) +
           ", \"cpu_ms_per_frame_yuyv\": " + med(b.cpu_per_frame_yuyv) + ", \"core_share\": " + med(b.core_share) +
           ", \"peak_rss_mb\": " + med(b.peak_rss) + ", \"no_camera_peak_rss_mb\": " + med(b.no_camera_rss) +
           ", \"baseline_rss_mb\": " + med(b.baseline_rss) + ", \"baseline_exec_to_exit_ms\": " + med(b.baseline_run) +
           ", \"exec_to_line2_ms\": " + med(b.to_line2) + ", \"exec_to_line6_ms\": " + med(b.to_line6) +
           ", \"objects_mapped\": " + med(b.objects_mapped) +
           ", \"frames\": " + (b.frames.empty() ? "null" : std::to_string(static_cast<long>(b.frames.med()))) +
           ", \"score_gap_ms_p50\": " + percentile_or_null(b.score_gaps, 50) +
           ", \"score_gap_ms_p99\": " + percentile_or_null(b.score_gaps, 99) +
           ", \"score_gap_ms_max\": " + (b.score_gaps.empty() ? std::string("null") : number(b.score_gaps.max()));
  }
  static std::string percentile_or_null(const Series& v, double p) {
    return v.empty() ? std::string("null") : number(percentile(v.values, p));
  }
  static std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
  }
  static std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("model name", 0) == 0) {
        std::string name = line.substr(line.find(':') + 2);
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        return name;
      }
    return "unknown";
  }
  static int core_count() {
#ifdef __linux__  // the CPUs this process may use; macOS has no affinity masks
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }

  Settings s_;
  ChildProcess::Options options_;
  std::string video_, yuyv_video_;
  Series stop_latency_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--build") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) fail("--build takes NAME=DIR, not " + value);
      Build b;
      b.name = value.substr(0, eq);
      const std::string dir = value.substr(eq + 1);
      b.replay = dir + "/tools/presence_replay";
      b.detector = dir + "/src/presence_detector/presence_detector";
      if (!is_executable(b.replay) || !is_executable(b.detector)) fail("no built programs in " + dir);
      if (is_executable(dir + "/bench/opencv_baseline")) b.baseline = dir + "/bench/opencv_baseline";
      s.builds.push_back(b);
    } else if (key == "--images")
      s.images = value;
    else if (key == "--out")
      s.out = value;
    else if (key == "--seconds")
      s.seconds = std::atof(value.c_str());
    else if (key == "--runs")
      s.runs = std::atoi(value.c_str());
    else if (key == "--stops")
      s.stops = std::atoi(value.c_str());
    else
      fail("unknown option " + key);
  }
  if (s.builds.empty() || s.images.empty() || s.out.empty() || s.seconds <= 0 || s.runs < 1 || s.stops < 1)
    fail(
        "usage: program_bench --build NAME=DIR [--build NAME=DIR ...] --images DIR --out FILE [--seconds N] "
        "[--runs R] [--stops S]");
  char pattern[] = "/tmp/program-bench-XXXXXX";
  if (!mkdtemp(pattern)) fail("cannot make a work directory");
  s.work = pattern;
  {
    const int runs = s.runs, stops = s.stops;
    const double seconds = s.seconds;
    Bench bench(std::move(s));
    (void)std::fprintf(stderr, "program_bench: start-up runs\n");
    bench.startup_runs();
    bench.no_camera_runs();
    (void)std::fprintf(stderr, "program_bench: %d sampling runs of %.0f s per build\n", runs, seconds);
    bench.steady_runs();
    bench.baseline_runs();
    (void)std::fprintf(stderr, "program_bench: %d stops\n", stops);
    bench.stop_runs();
    bench.report();
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}
