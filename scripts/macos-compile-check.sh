#!/usr/bin/env bash
# Compiles every source of the tree for aarch64 macOS with warnings as errors, on x86-64 Linux,
# with zig's clang (scripts/fetch-macos-compiler.sh): the macOS C library headers and libc++,
# CMake's choice of the macOS platform units, and the macOS branches of the code. Nothing is
# linked or run. The third-party headers are this machine's: OpenCV's from the slim Linux build
# (only cvconfig.h, which is not installed, differs by platform), XNNPACK's and pthreadpool's from
# the Linux XNNPACK build (4ea82e5, the commits macOS builds too), and Debian 12's flatbuffers,
# GoogleTest and Google Benchmark.
# Then the symbols the macOS platform units declare by hand are looked up in Apple's libSystem
# (the stubs zig carries).
#
#   scripts/macos-compile-check.sh [BUILD_DIR]    (default build-macos-check; JOBS: parallelism)
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
cd "$checkout"
build=${1:-build-macos-check}
jobs=${JOBS:-$(nproc)}
deps_dir=${PD_DEPS_DIR:-$checkout/.deps}
compiler=$deps_dir/zig-0.11.0

[ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] || die "this check runs on x86-64 Linux; a Mac builds for real"

# Framework and Seatbelt headers only in the macOS platform units, which CMake alone picks.
outside=$(git grep -lE '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*<(sandbox\.h|(AVFoundation|AppKit|Cocoa|CoreMedia|CoreVideo|Foundation)/)' \
  -- ':(glob)**/*.cpp' ':(glob)**/*.h' ':(glob)**/*.mm' ':(exclude,glob)**/*_macos.cpp' || true)
[ -z "$outside" ] || die "framework headers outside the macOS platform units: $outside"

bash scripts/fetch-macos-compiler.sh "$compiler"
recipe=$(sed -n 's/^recipe_version=\([0-9]*\)$/\1/p' scripts/build-opencv.sh)
opencv=$deps_dir/opencv-4.6.0-slim-r$recipe
bash scripts/build-opencv.sh "$opencv"
xnnpack=$deps_dir/xnnpack-4ea82e5-clang
bash scripts/build-xnnpack.sh "$xnnpack"

# The third-party headers, alone in a folder of their own: /usr/include as a whole would put
# glibc's headers before the macOS ones. Empty libraries stand in where CMake looks for one.
headers=$(mkdir -p "$build" && cd "$build" && pwd)/third-party
rm -rf "$headers"
mkdir -p "$headers/include" "$headers/lib/cmake/benchmark"
for header in gtest gmock benchmark flatbuffers; do
  [ -e "/usr/include/$header" ] || die "/usr/include/$header is missing (scripts/install-deps.sh --tests --system-opencv)"
  ln -s "/usr/include/$header" "$headers/include/$header"
done
for header in "$xnnpack"/include/*.h; do
  ln -s "$header" "$headers/include/"
done
for library in gtest gtest_main gmock gmock_main XNNPACK pthreadpool; do
  : >"$headers/lib/lib$library.a"
done
cat >"$headers/lib/cmake/benchmark/benchmarkConfig.cmake" <<CMAKE
add_library(benchmark::benchmark INTERFACE IMPORTED)
set_target_properties(benchmark::benchmark PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$headers/include")
CMAKE

log=$build/configure.log
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$checkout/cmake/aarch64-macos-compile-check.cmake" \
  -DPD_MACOS_COMPILER_DIR="$compiler" -DPD_MACOS_HEADERS="$headers" -DCMAKE_BUILD_TYPE=Release -DPD_WERROR=ON \
  -DPD_SYSTEM_OPENCV=ON -DOpenCV_DIR="$opencv/lib/cmake/opencv4" -DPD_XNNPACK=system -DXNNPACK_ROOT="$headers" \
  >"$log" 2>&1 || { tail -n 30 "$log" >&2; die "configuring the macOS compile check failed (log: $log)"; }
cmake --build "$build" -j "$jobs"
# The fuzzer is built apart from the tests, with its own flags.
cmake -S . -B "$build/fuzz" -DCMAKE_TOOLCHAIN_FILE="$checkout/cmake/aarch64-macos-compile-check.cmake" \
  -DPD_MACOS_COMPILER_DIR="$compiler" -DPD_MACOS_HEADERS="$headers" -DCMAKE_BUILD_TYPE=Release -DPD_WERROR=ON \
  -DPD_SYSTEM_OPENCV=ON -DOpenCV_DIR="$opencv/lib/cmake/opencv4" -DPD_XNNPACK=system -DXNNPACK_ROOT="$headers" \
  -DPD_FUZZ=ON -DPD_BUILD_TESTS=OFF -DPD_BUILD_BENCH=OFF >"$log" 2>&1 ||
  { tail -n 30 "$log" >&2; die "configuring the macOS compile check of the fuzzer failed (log: $log)"; }
cmake --build "$build/fuzz" -j "$jobs" --target model_fuzzer make_seeds

# What the macOS units declare by hand (their extern "C" blocks: libsystem_sandbox's calls, which
# no header zig carries declares) must name functions of libSystem on the oldest macOS the program
# runs on. On a Mac the compiler also holds each declaration to the SDK's header where it has one.
library=$compiler/zig/lib/libc/darwin/libSystem.11.tbd
[ -f "$library" ] || die "no $library in the compiler's package"
declared=$(for unit in $(git ls-files 'src/*_macos.cpp'); do
  awk '/^extern "C" \{/ { inside = 1; next } inside && /^\}/ { inside = 0 } inside' "$unit" |
    grep -o '[A-Za-z_][A-Za-z0-9_]*(' | tr -d '('
done | sort -u)
[ -n "$declared" ] || die "found no hand-made declarations in the macOS units"
for name in $declared; do
  grep -Eq "(^|[ '[])_$name([ ,']|]|$)" "$library" || die "$name, declared by hand in a macOS unit, is not in Apple's libSystem ($library)"
done
echo "macos-compile-check: every source compiled for aarch64 macOS; libSystem has $(echo $declared)" >&2
