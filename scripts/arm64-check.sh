#!/usr/bin/env bash
# Cross-builds the engine, detect_faces and the engine's tests for arm64 (aarch64) Linux, runs
# the tests under qemu-user, and requires detect_faces to write the same bytes on both
# architectures for the six test photographs.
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
mkdir -p "$arm64_build"
configure_log=$arm64_build/configure.log
cmake -S . -B "$arm64_build" -DCMAKE_TOOLCHAIN_FILE="$libraries/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DPD_BUILD_BENCH=OFF -DPD_WERROR="${PD_WERROR:-OFF}" >"$configure_log" 2>&1 ||
  { tail -n 30 "$configure_log" >&2; die "configuring the arm64 build failed (log: $configure_log)"; }
cmake --build "$arm64_build" -j "$jobs" --target detect_faces engine_test preprocess_test same_bits_test jpeg_decoding_test

echo "arm64-check: the engine's tests under emulation" >&2
(cd "$arm64_build" && ctest -L engine --output-on-failure -j "$jobs")

echo "arm64-check: detect_faces on both architectures" >&2
images=("$arm64_build"/test-images/*)
[ "${#images[@]}" -eq 6 ] || die "expected the six test photographs in $arm64_build/test-images"
out=$arm64_build/arm64-check
mkdir -p "$out"
"$x86_build/tools/detect_faces" --min-confidence 0.05 "${images[@]}" >"$out/x86_64.json" 2>"$out/x86_64.err" ||
  { cat "$out/x86_64.err" >&2; die "detect_faces failed on x86-64"; }
scripts/run-arm64.sh "$arm64_build/tools/detect_faces" --min-confidence 0.05 "${images[@]}" \
  >"$out/aarch64.json" 2>"$out/aarch64.err" || { cat "$out/aarch64.err" >&2; die "detect_faces failed on arm64"; }
if ! cmp -s "$out/x86_64.json" "$out/aarch64.json"; then
  diff <(tr '{' '\n' <"$out/x86_64.json") <(tr '{' '\n' <"$out/aarch64.json") >&2 || true
  die "detect_faces wrote different results on arm64 ($out/aarch64.json) and x86-64 ($out/x86_64.json)"
fi
echo "arm64-check: $(wc -c <"$out/x86_64.json") bytes of detections, the same on both" >&2
