#!/usr/bin/env bash
# Checks that none of the given programs needs, directly (readelf -d) or through
# its whole closure (ldd), a library of the video, image and camera stacks that
# the slim static OpenCV leaves out, nor any shared OpenCV library. With PD_STATIC_XNNPACK=1,
# nor the shared XNNPACK and the libraries it needs, which are then linked in.
set -euo pipefail
denied='avcodec|avformat|avutil|avdevice|avfilter|swscale|swresample|gstreamer|libgst|gdal|gdcm|gphoto2|libX11|libxcb|libopencv_'
if [ "${PD_STATIC_XNNPACK:-}" = 1 ]; then
  denied="$denied|libXNNPACK|libpthreadpool|libcpuinfo|libclog"
fi
failed=0
for program in "$@"; do
  needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  closure="$(ldd "$program" | awk '{ print $1 }')"
  [ -n "$needed" ] && [ -n "$closure" ] || { echo "$program: readelf or ldd listed nothing" >&2; exit 1; }
  found="$(printf '%s\n%s\n' "$needed" "$closure" | grep -E "$denied" | sort -u || true)"
  if [ -n "$found" ]; then
    echo "$program loads libraries it must not:" >&2
    echo "$found" >&2
    failed=1
  fi
done
exit "$failed"
