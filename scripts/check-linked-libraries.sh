#!/usr/bin/env bash
# Checks how the given programs are linked.
#   check-linked-libraries.sh [--static-pie] PROGRAM [[--static-pie] PROGRAM ...]
# A program named after --static-pie must be a static position-independent executable: no
# program interpreter, no library it needs, and a PIE, so that the kernel still places it at a
# random address. Any other must need none of the libraries of the video, image and camera stacks
# that the slim static OpenCV leaves out, nor any shared OpenCV library, directly (readelf -d) or
# through its whole closure (ldd); with PD_STATIC_XNNPACK=1, nor the shared XNNPACK and the
# libraries it needs, which are then linked in.
set -euo pipefail
denied='avcodec|avformat|avutil|avdevice|avfilter|swscale|swresample|gstreamer|libgst|gdal|gdcm|gphoto2|libX11|libxcb|libopencv_'
if [ "${PD_STATIC_XNNPACK:-}" = 1 ]; then
  denied="$denied|libXNNPACK|libpthreadpool|libcpuinfo|libclog"
fi
[ $# -gt 0 ] || { echo "usage: check-linked-libraries.sh [--static-pie] PROGRAM ..." >&2; exit 2; }

check_static_pie() {
  local program=$1 problems=()
  readelf -h "$program" | grep -q 'Type:[[:space:]]*DYN' || problems+=("not position-independent")
  readelf -d "$program" | grep -q 'Flags:.*PIE' || problems+=("no PIE flag")
  if readelf -l "$program" | grep -q 'INTERP'; then problems+=("has a program interpreter"); fi
  if readelf -d "$program" | grep -q '(NEEDED)'; then problems+=("needs shared libraries"); fi
  [ "${#problems[@]}" -eq 0 ] && return 0
  echo "$program is not linked -static-pie: $(IFS=,; echo "${problems[*]}")" >&2
  return 1
}

check_dynamic() {
  local program=$1 needed closure found
  needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  closure="$(ldd "$program" | awk '{ print $1 }')"
  [ -n "$needed" ] && [ -n "$closure" ] || { echo "$program: readelf or ldd listed nothing" >&2; exit 1; }
  found="$(printf '%s\n%s\n' "$needed" "$closure" | grep -E "$denied" | sort -u || true)"
  [ -z "$found" ] && return 0
  echo "$program loads libraries it must not:" >&2
  echo "$found" >&2
  return 1
}

failed=0
static=false
for argument in "$@"; do
  if [ "$argument" = --static-pie ]; then
    static=true
    continue
  fi
  if [ "$static" = true ]; then
    check_static_pie "$argument" || failed=1
  else
    check_dynamic "$argument" || failed=1
  fi
  static=false
done
exit "$failed"
