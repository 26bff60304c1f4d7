#!/usr/bin/env bash
# Runs one program of the arm64 build under qemu-user, with the arm64 libraries it was
# built against, e.g.
#   scripts/run-arm64.sh build-arm64/tools/detect_faces --min-confidence 0.05 photo.jpg
# ARM64_BUILD_DIR (default build-arm64 in the checkout) names the build it belongs to.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: run-arm64.sh PROGRAM [ARGS...]" >&2; exit 2; }
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ARM64_BUILD_DIR:-$checkout/build-arm64}
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$toolchain" ] && [ -x "$(dirname "$toolchain")/emulator" ] ||
  { echo "run-arm64: no arm64 build in $build; run make arm64-check first" >&2; exit 1; }
exec "$(dirname "$toolchain")/emulator" "$@"
