# Entry points; CMake does the building.
#   make build   the program, the tools (build/)
#   make run     the detector on camera 0
#   make test    everything under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests
#   make bench   the benchmarks (release build, in build-bench/), also as multiples of the compute bound
#   make bundle  dist/PresenceDetector.app, its libraries checked (and on macOS signed)
#   make demo    the protocol once, on a video made from test photographs
#   make swift-host  the Swift host example against the replay (macOS, after make test)
#   make soak    SOAK_MINUTES of replay, checking that memory and descriptors stay flat
#   make fuzz    FUZZ_SECONDS of fuzzing the model reader (clang, libFuzzer)
#   make arm64-check  the engine cross-built for arm64 Linux, its tests under qemu-user, and
#                the same detections as on x86-64 (ARM64_BUILD_DIR)
#   make check-system-opencv  the build against the system's shared OpenCV and XNNPACK (build-system/),
#                checked against the slim static ones that every other target uses
#   make macos-compile-check  every source compiled for aarch64 macOS by zig's clang, warnings as
#                errors, nothing linked (x86-64 Linux; MACOS_CHECK_BUILD_DIR)
#   make camera-check  both builds' detector, locked, on a real V4L2 driver (vivid) in a small
#                virtual machine: faces, a stop, an unplug, a stalled camera (x86-64 Debian)

# The model's path in the checkout: one home, scripts/lib.sh.
MODEL_PATH := $(shell sed -n 's/^pd_model_path=//p' scripts/lib.sh)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
SYSTEM_BUILD_DIR ?= build-system
BENCH_BUILD_DIR ?= build-bench
ARM64_BUILD_DIR ?= build-arm64
MACOS_CHECK_BUILD_DIR ?= build-macos-check
# PD_WERROR=ON makes every compiler warning an error (CI sets it).
PD_WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CAMERA ?= 0
BENCH_SECONDS ?= 20
SOAK_MINUTES ?= 30
# The slim OpenCV is built at the first configure, with the same parallelism.
export PD_OPENCV_JOBS ?= $(JOBS)

.PHONY: deps test-deps build run test bench bundle demo soak fuzz clean system-build check-system-opencv arm64-check \
  swift-host camera-check macos-compile-check

deps:
	@bash scripts/install-deps.sh

# The tools of the tests, benchmarks and fuzzing, which a first `make run` does without.
test-deps:
	@bash scripts/install-deps.sh --tests

$(BUILD_DIR)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPD_BUILD_TESTS=OFF -DPD_BUILD_BENCH=OFF \
	  -DPD_WERROR=$(PD_WERROR)

build: deps $(BUILD_DIR)/Makefile
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The detector on camera CAMERA. When it fails (no camera, say), scripts/run.sh has the
# detector's own lines come first, then what to try (the replay, the camera check). make has no
# quiet way to fail, and its "Error 1" would read like a failed build: after a failed run the
# recipe ends make itself with SIGPIPE, which neither make nor a shell reports, so the hint stays
# the last line and the exit status is non-zero (141). A run cut short by a signal ends as usual.
run: build
	@bash scripts/run.sh $(BUILD_DIR) $(CAMERA) || { status=$$?; [ $$status -gt 128 ] || kill -PIPE $$PPID; \
	  exit $$status; }

TEST_CONFIGURE = cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPD_SANITIZE=ON -DPD_BUILD_BENCH=OFF \
  -DPD_WERROR=$(PD_WERROR)

# What sanitizer-built programs need on macOS, for the test programs themselves (their own
# children get it from tests/support/sanitizer_environment.h, which says why).
PD_SYSTEM ?= $(shell uname -s)
ifeq ($(PD_SYSTEM),Darwin)
SANITIZER_ENV = MallocNanoZone=0 ASAN_OPTIONS="$${ASAN_OPTIONS:+$$ASAN_OPTIONS:}detect_container_overflow=0"
endif

test: test-deps
	$(TEST_CONFIGURE)
	$(SANITIZER_ENV) cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

system-build:
	@bash scripts/install-deps.sh --tests --system-opencv
	cmake -S . -B $(SYSTEM_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPD_SYSTEM_OPENCV=ON -DPD_XNNPACK=system -DPD_BUILD_BENCH=ON \
	  -DPD_WERROR=$(PD_WERROR)
	cmake --build $(SYSTEM_BUILD_DIR) -j $(JOBS) \
	  --target presence_detector presence_replay detect_faces end_to_end_test opencv_baseline

check-system-opencv: build system-build
	bash scripts/check-system-opencv.sh $(SYSTEM_BUILD_DIR) $(BUILD_DIR)

arm64-check: build
	@bash scripts/install-deps.sh --tests --arm64
	PD_WERROR=$(PD_WERROR) bash scripts/arm64-check.sh $(BUILD_DIR) $(ARM64_BUILD_DIR) $(JOBS)

# The release build and the sanitizer build of make test; the machine's packages in $PD_DEPS_DIR/camera-vm.
camera-check: build
	@bash scripts/install-deps.sh --tests --camera-check
	$(TEST_CONFIGURE)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS) --target presence_detector
	bash scripts/camera-check.sh $(BUILD_DIR) $(TEST_BUILD_DIR)

# Its own build directory, so build/ never carries the benchmarks. The slim build's
# figures beside those of the system's shared OpenCV, runs interleaved.
bench: test-deps system-build
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPD_BUILD_TESTS=OFF -DPD_BUILD_BENCH=ON \
	  -DPD_WERROR=$(PD_WERROR)
	cmake --build $(BENCH_BUILD_DIR) -j $(JOBS)
	$(BENCH_BUILD_DIR)/bench/fma_peak --model $(MODEL_PATH) \
	  --out $(BENCH_BUILD_DIR)/bench/fma_peak.json
	$(BENCH_BUILD_DIR)/bench/engine_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
	  --benchmark_out=$(BENCH_BUILD_DIR)/bench/engine.json --benchmark_out_format=json
	$(BENCH_BUILD_DIR)/bench/frame_check_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BENCH_BUILD_DIR)/bench/program_bench --build slim=$(BENCH_BUILD_DIR) --build system=$(SYSTEM_BUILD_DIR) \
	  --images $(BENCH_BUILD_DIR)/test-images --seconds $(BENCH_SECONDS) --out $(BENCH_BUILD_DIR)/bench/summary.json
	python3 bench/compute_bound.py $(BENCH_BUILD_DIR)/bench/fma_peak.json $(BENCH_BUILD_DIR)/bench/engine.json \
	  $(BENCH_BUILD_DIR)/bench/summary.json

# On macOS the bundle is signed after the install step, which rewrites load paths:
# ad hoc unless CODESIGN_IDENTITY names an identity (see scripts/sign-bundle.sh).
ENTITLEMENTS ?= packaging/presence_detector.entitlements
bundle: build
	rm -rf dist/PresenceDetector.app
	cmake --install $(BUILD_DIR) --prefix dist
	python3 scripts/check-dependencies.py dist/PresenceDetector.app/Contents/MacOS/presence_detector
ifeq ($(shell uname -s),Darwin)
	bash scripts/sign-bundle.sh dist/PresenceDetector.app $(ENTITLEMENTS)
endif

# The Swift host example (examples/Host.swift) compiled and run against the replay; needs swiftc
# (Xcode) and the photographs of a make test.
swift-host: build
	bash scripts/check-swift-host.sh $(BUILD_DIR)/tools $(TEST_BUILD_DIR)/test-images

soak: build
	bash scripts/soak.sh $(BUILD_DIR) $(SOAK_MINUTES)

# Quiet unless a step fails: the build's lines go to BUILD_DIR/demo/build.log, shown if it fails.
demo: deps
	@mkdir -p $(BUILD_DIR)/demo
	@[ -f $(BUILD_DIR)/Makefile ] || echo "make demo: a first build, which takes minutes (log: $(BUILD_DIR)/demo/build.log)"
	@$(MAKE) --no-print-directory build >$(BUILD_DIR)/demo/build.log 2>&1 || \
	  { cat $(BUILD_DIR)/demo/build.log >&2; echo "make demo: the build failed (above)" >&2; exit 1; }
	@bash scripts/demo.sh $(BUILD_DIR)

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPD_FUZZ=ON -DPD_BUILD_TESTS=OFF -DPD_BUILD_BENCH=OFF -DPD_WERROR=$(PD_WERROR)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target model model_fuzzer
	$(SANITIZER_ENV) bash scripts/fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR) $(FUZZ_BUILD_DIR) $(SYSTEM_BUILD_DIR) $(ARM64_BUILD_DIR) $(ARM64_BUILD_DIR)-apple-kernels $(MACOS_CHECK_BUILD_DIR) dist

# The third-party headers it compiles against are Debian's (GoogleTest, Google Benchmark, XNNPACK).
macos-compile-check:
	@bash scripts/install-deps.sh --tests --system-opencv
	JOBS=$(JOBS) bash scripts/macos-compile-check.sh $(MACOS_CHECK_BUILD_DIR)
