#!/usr/bin/env bash
# Cross-builds the engine, detect_faces and the engine's tests for arm64 (aarch64) Linux twice,
# runs the tests under qemu-user, and requires detect_faces to write the same bytes on both
# architectures for the six test photographs:
#   - ARM64_BUILD_DIR: XNNPACK as Linux builds it, taking its kernels by the core cpuinfo sees;
#   - ARM64_BUILD_DIR-apple-kernels: XNNPACK built to take the f32 GEMM and depthwise kernels a
#     macOS build takes (scripts/build-xnnpack.sh --apple-kernel-choice).
# Each run names the micro-kernels it executed (qemu's log of the code it translated), and the
# second must have run only kernels of the macOS list of XNNPACK 4ea82e5, the XNNPACK the macOS
# build takes too (the same commits, from GitHub's archives).
#
#   scripts/arm64-check.sh [X86_BUILD_DIR] [ARM64_BUILD_DIR] [JOBS]
#
# X86_BUILD_DIR (default build) must hold a built tools/detect_faces.
set -euo pipefail

checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$checkout/scripts/lib.sh"
cd "$checkout"
x86_build=${1:-build}
arm64_build=${2:-build-arm64}
jobs=${3:-$(nproc)}
deps_dir=${PD_DEPS_DIR:-$checkout/.deps}
libraries=$deps_dir/arm64-sysroot

[ "$(uname -s)" = Linux ] && [ "$(uname -m)" = x86_64 ] ||
  die "this check cross-builds from x86-64 Linux (Debian); on an arm64 machine make test runs natively"
[ -x "$x86_build/tools/detect_faces" ] || die "$x86_build/tools/detect_faces is missing; run make build first"

bash scripts/fetch-arm64-sysroot.sh "$libraries"

# The f32 kernels XNNPACK 4ea82e5 takes on macOS and iOS (the XNN_PLATFORM_MAC branches of
# src/configs/gemm-config.c and dwconv-config.c, and the configs without a platform branch).
apple_kernels=(
  xnn_f32_gemm_minmax_ukernel_1x8__asm_aarch64_neonfma_ld128_acc4
  xnn_f32_gemm_minmax_ukernel_6x8__asm_aarch64_neonfma_ld128
  xnn_f32_igemm_minmax_ukernel_1x8__asm_aarch64_neonfma_ld64
  xnn_f32_igemm_minmax_ukernel_6x8__asm_aarch64_neonfma_ld128
  xnn_f32_gemm_minmax_ukernel_4x2__asm_aarch64_neonfma_ld128
  xnn_f32_igemm_minmax_ukernel_4x2__asm_aarch64_neonfma_cortex_a75_prfm
  xnn_f32_dwconv_minmax_ukernel_3p8c__neonfma
  xnn_f32_dwconv_minmax_ukernel_4p8c__neonfma
  xnn_f32_dwconv_minmax_ukernel_9p8c__neonfma
  xnn_f32_dwconv_minmax_ukernel_25p8c__neonfma_acc2
)

# build_and_test DIR WHAT [CMAKE_ARGS...]: configures and builds DIR, runs the engine's tests.
build_and_test() {
  local build=$1 what=$2
  shift 2
  mkdir -p "$build"
  local configure_log=$build/configure.log
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$libraries/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DPD_BUILD_BENCH=OFF -DPD_WERROR="${PD_WERROR:-OFF}" "$@" >"$configure_log" 2>&1 ||
    { tail -n 30 "$configure_log" >&2; die "configuring the arm64 build ($what) failed (log: $configure_log)"; }
  cmake --build "$build" -j "$jobs" --target detect_faces engine_test preprocess_test same_bits_test \
    jpeg_decoding_test exp_float_test operator_test
  echo "arm64-check: the engine's tests under emulation ($what)" >&2
  (cd "$build" && ctest -L engine --output-on-failure -j "$jobs")
}

# same_detections DIR NAME WHAT: detect_faces on the photographs on both architectures, logging
# the code qemu translates. The kernels run are left in DIR/arm64-check/NAME/kernels.
same_detections() {
  local build=$1 name=$2 what=$3
  echo "arm64-check: detect_faces on both architectures ($what)" >&2
  local images=("$build"/test-images/*)
  [ "${#images[@]}" -eq 6 ] || die "expected the six test photographs in $build/test-images"
  local out=$build/arm64-check/$name
  mkdir -p "$out"
  "$x86_build/tools/detect_faces" --min-confidence 0.05 "${images[@]}" >"$out/x86_64.json" 2>"$out/x86_64.err" ||
    { cat "$out/x86_64.err" >&2; die "detect_faces failed on x86-64"; }
  # -d in_asm logs each block of code as qemu first translates it, under its symbol's name.
  local run=(env ARM64_BUILD_DIR="$build" scripts/run-arm64.sh -d in_asm -D "$out/translated.log"
    "$build/tools/detect_faces" --min-confidence 0.05 "${images[@]}")
  "${run[@]}" >"$out/aarch64.json" 2>"$out/aarch64.err" ||
    { cat "$out/aarch64.err" >&2; die "detect_faces failed on arm64 ($what)"; }
  sed -n 's/^IN: \(xnn_[a-z0-9_]*ukernel[a-z0-9_]*\).*/\1/p' "$out/translated.log" | sort -u >"$out/kernels"
  rm -f "$out/translated.log"
  grep -q '^xnn_f32_gemm' "$out/kernels" && grep -q '^xnn_f32_igemm' "$out/kernels" &&
    grep -q '^xnn_f32_dwconv' "$out/kernels" ||
    die "qemu's log names no f32 GEMM, IGEMM or depthwise kernel ($what): is the build stripped? ($out/kernels)"
  echo "arm64-check: the micro-kernels detect_faces ran ($what):" >&2
  sed 's/^/  /' "$out/kernels" >&2
  if ! cmp -s "$out/x86_64.json" "$out/aarch64.json"; then
    diff <(tr '{' '\n' <"$out/x86_64.json") <(tr '{' '\n' <"$out/aarch64.json") >&2 || true
    die "detect_faces wrote different results on arm64 ($what, $out/aarch64.json) and x86-64 ($out/x86_64.json)"
  fi
  echo "arm64-check: $(wc -c <"$out/x86_64.json") bytes of detections, the same on both ($what)" >&2
}

# only_kernels_of KERNELS_FILE WHAT LIST...: fails if an f32 GEMM or depthwise kernel outside LIST ran.
only_kernels_of() {
  local kernels=$1 what=$2
  shift 2
  local outside
  outside=$(grep -E '^xnn_f32_(gemm|igemm|dwconv)_' "$kernels" | grep -vxF -f <(printf '%s\n' "$@") || true)
  [ -z "$outside" ] || die "the run with $what ran f32 kernels outside that list: $outside"
  echo "arm64-check: every f32 GEMM and depthwise kernel of that run is on the list of $what" >&2
}

build_and_test "$arm64_build" "XNNPACK as Linux builds it"
same_detections "$arm64_build" linux "XNNPACK's choice for the core cpuinfo sees under qemu"

apple_build=$arm64_build-apple-kernels
build_and_test "$apple_build" "XNNPACK with macOS's choice" -DPD_XNNPACK_APPLE_KERNELS=ON
same_detections "$apple_build" apple "macOS's choice of kernels in XNNPACK 4ea82e5"
only_kernels_of "$apple_build/arm64-check/apple/kernels" "macOS's kernels in 4ea82e5" "${apple_kernels[@]}"
