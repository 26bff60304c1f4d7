// Whole-program figures for the detector, driven through presence_replay on a
// generated 320x240 MJPG video at 15 fps: CPU per processed frame, share of a
// core, peak memory against a bare OpenCV program, start-up times and stop
// latency. Prints a table and writes the figures as JSON.
//
//   program_bench --replay BIN --baseline BIN --images DIR --out FILE.json
//                 [--seconds N] [--runs R] [--stops S]

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "demo_video.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Settings {
  std::string replay, baseline, images, out, work;
  double seconds = 20.0;
  int runs = 3;
  int stops = 20;
};

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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
  double med() const { return median(values); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "program_bench: %s\n", why.c_str());
  std::exit(1);
}

class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {
    options_.set_env["TMPDIR"] = s_.work;
    video_ = s_.work + "/bench.avi";
    if (!write_demo_video(video_, s_.images + "/astronaut.png", s_.images + "/coffee.png", 3.0, 3.0))
      fail("cannot write the benchmark video");
  }

  std::string stop_path() const { return s_.work + "/presence_detector.stop"; }
  void request_stop() const { std::ofstream(stop_path()) << ""; }

  // Reads the four lines of a good start-up (1, 2, 5, 6); returns when lines 2 and 6 came after `start`.
  std::pair<double, double> read_startup(ChildProcess& child, Clock::time_point start) {
    double line2 = -1, line6 = -1;
    for (int n = 1; n <= 4; ++n) {
      const auto line = child.read_line(30s);
      if (!line) fail("the detector ended during start-up: " + child.stderr_text());
      if (n == 2) line2 = seconds_between(start, Clock::now());
      if (n == 4) {
        if (line->find("Camera resolution") == std::string::npos) fail("unexpected start-up line " + *line);
        line6 = seconds_between(start, Clock::now());
      }
    }
    return {line2, line6};
  }

  long frames_from(const std::string& diagnostics) {
    const std::string key = "delivered ";
    const size_t at = diagnostics.rfind(key);
    if (at == std::string::npos) fail("no frame count from presence_replay");
    return std::atol(diagnostics.c_str() + at + key.size());
  }

  void startup_runs() {
    for (int i = 0; i < 5; ++i) {
      request_stop();  // stops at the first test: start-up alone
      const auto start = Clock::now();
      ChildProcess child({s_.replay, video_}, options_);
      const auto [line2, line6] = read_startup(child, start);
      child.read_all_lines();
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("a start-up run failed");
      to_line2_.add(line2 * 1000.0);
      to_line6_.add(line6 * 1000.0);
      startup_cpu_.add(cpu_seconds(exit.usage));
    }
  }

  void steady_runs() {
    for (int i = 0; i < s_.runs; ++i) {
      ChildProcess child({s_.replay, video_}, options_);
      read_startup(child, Clock::now());
      const auto sampling_start = Clock::now();
      while (Clock::now() - sampling_start < std::chrono::duration<double>(s_.seconds)) {
        if (!child.read_line(5s)) fail("the detector stopped reporting");
      }
      request_stop();
      child.read_all_lines();
      const double sampled = seconds_between(sampling_start, Clock::now());
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("a sampling run failed");
      const long frames = frames_from(child.stderr_text());
      const double steady_cpu = cpu_seconds(exit.usage) - startup_cpu_.med();
      frames_.add(static_cast<double>(frames));
      cpu_per_frame_.add(steady_cpu / static_cast<double>(frames) * 1000.0);
      core_share_.add(steady_cpu / sampled);
      fps_.add(static_cast<double>(frames) / sampled);
      peak_rss_.add(peak_mb(exit.usage));
    }
  }

  void baseline_runs() {
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      ChildProcess child({s_.baseline}, options_);
      const auto exit = child.wait();
      if (!exit.exited || exit.code != 0) fail("the baseline program failed");
      baseline_rss_.add(peak_mb(exit.usage));
      baseline_run_.add(seconds_between(start, Clock::now()) * 1000.0);
    }
  }

  void stop_runs() {
    std::mt19937 random(20261218);
    std::uniform_real_distribution<double> delay(0.0, 1.5);
    for (int i = 0; i < s_.stops; ++i) {
      ChildProcess child({s_.replay, video_}, options_);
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
    std::printf("%-34s %10s %10s %10s\n", "figure", "median", "min", "max");
    auto row = [](const char* name, const Series& v) {
      std::printf("%-34s %10.3f %10.3f %10.3f\n", name, v.med(), v.min(), v.max());
    };
    row("CPU per processed frame (ms)", cpu_per_frame_);
    row("share of one core (0..1)", core_share_);
    row("frames processed per second", fps_);
    row("peak RSS (MB)", peak_rss_);
    row("peak RSS, bare OpenCV (MB)", baseline_rss_);
    row("exec to exit, bare OpenCV (ms)", baseline_run_);
    row("exec to line 2 (ms)", to_line2_);
    row("exec to line 6 (ms)", to_line6_);
    row("start-up CPU (ms)", scaled(startup_cpu_, 1000.0));
    std::printf("%-34s %10.3f %10s %10.3f   (p99 %.3f, %zu stops)\n", "stop latency (ms)",
                percentile(stop_latency_.values, 50), "", stop_latency_.max(), percentile(stop_latency_.values, 99),
                stop_latency_.values.size());

    std::ofstream json(s_.out);
    json << "{\"cpu_ms_per_frame\": " << cpu_per_frame_.med() << ", \"core_share\": " << core_share_.med()
         << ", \"peak_rss_mb\": " << peak_rss_.med() << ", \"baseline_rss_mb\": " << baseline_rss_.med()
         << ", \"baseline_exec_to_exit_ms\": " << baseline_run_.med()
         << ", \"exec_to_line2_ms\": " << to_line2_.med() << ", \"exec_to_line6_ms\": " << to_line6_.med()
         << ", \"stop_latency_ms_p50\": " << percentile(stop_latency_.values, 50)
         << ", \"stop_latency_ms_p99\": " << percentile(stop_latency_.values, 99)
         << ", \"frames\": " << static_cast<long>(frames_.med()) << ", \"cpu_model\": \"" << cpu
         << "\", \"cores\": " << cores << "}\n";
    std::printf("figures written to %s\n", s_.out.c_str());
  }

 private:
  static Series scaled(const Series& s, double k) {
    Series out;
    for (double v : s.values) out.add(v * k);
    return out;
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
  std::string video_;
  Series to_line2_, to_line6_, startup_cpu_, frames_, cpu_per_frame_, core_share_, fps_, peak_rss_, baseline_rss_,
      baseline_run_, stop_latency_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--replay") s.replay = value;
    else if (key == "--baseline") s.baseline = value;
    else if (key == "--images") s.images = value;
    else if (key == "--out") s.out = value;
    else if (key == "--seconds") s.seconds = std::atof(value.c_str());
    else if (key == "--runs") s.runs = std::atoi(value.c_str());
    else if (key == "--stops") s.stops = std::atoi(value.c_str());
    else fail("unknown option " + key);
  }
  if (s.replay.empty() || s.baseline.empty() || s.images.empty() || s.out.empty() || s.seconds <= 0 || s.runs < 1 ||
      s.stops < 1)
    fail("usage: program_bench --replay BIN --baseline BIN --images DIR --out FILE [--seconds N] [--runs R] [--stops S]");
  char pattern[] = "/tmp/program-bench-XXXXXX";
  if (!mkdtemp(pattern)) fail("cannot make a work directory");
  s.work = pattern;
  {
    Bench bench(s);
    std::fprintf(stderr, "program_bench: start-up runs\n");
    bench.startup_runs();
    std::fprintf(stderr, "program_bench: %d sampling runs of %.0f s\n", s.runs, s.seconds);
    bench.steady_runs();
    bench.baseline_runs();
    std::fprintf(stderr, "program_bench: %d stops\n", s.stops);
    bench.stop_runs();
    bench.report();
  }
  std::error_code ignored;
  std::filesystem::remove_all(s.work, ignored);
  return 0;
}
