#!/usr/bin/env bash
# Runs the detector under strace with camera indexes that a default-backend open would
# read as "backend × 100 + index", and checks that each run tries the device it was
# given and no other one.
set -euo pipefail
detector="$1"
if ! command -v strace >/dev/null 2>&1; then
  echo "check-camera-open: strace is not installed (scripts/install-deps.sh --tests installs it)" >&2
  exit 1
fi
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
if ! strace -o /dev/null true 2>/dev/null; then
  echo "check-camera-open: this machine does not allow tracing; skipped" >&2
  exit 77
fi
failed=0
for index in 3 205 1805; do
  TMPDIR="$work" strace -f -qq -e trace=%file -o "$work/trace" "$detector" "$index" >/dev/null 2>&1 || true
  tried="$({ grep -oE '"/dev/(video|v4l)[^"]*"' "$work/trace" || true; } | tr -d '"' | sort -u | tr '\n' ' ')"
  if [ "$tried" != "/dev/video$index " ]; then
    echo "camera $index: expected to try /dev/video$index only, tried: ${tried:-nothing}" >&2
    failed=1
  fi
done
exit "$failed"
