#!/usr/bin/env bash
# Runs presence_replay for a long time and samples its resident memory and
# open file descriptors; fails when either grows beyond a small bound after
# the warm-up.   soak.sh BUILD_DIR MINUTES
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
minutes="${2:-30}"
root="$(cd "$(dirname "$0")/.." && pwd)"
interval=5
warmup_seconds=60
# Growth allowed after the warm-up: 4 MB (on Linux a 10-minute soak grew by 0.03 MB: bench/README.md).
# macOS counts 16 KB pages, and each 4 KB page that grows lies in one of them: the same growth
# counts at most 4 times as much there.
rss_bound_kb=$((4 * 1024))
[ "$(uname -s)" != Darwin ] || rss_bound_kb=$((4 * rss_bound_kb))
fd_bound=2
# The growth is measured from the first sample after the warm-up, so a soak
# needs at least two samples past it to check anything.
if [ $((minutes * 60)) -lt $((warmup_seconds + 2 * interval)) ]; then
  echo "soak: $minutes min is shorter than the ${warmup_seconds} s warm-up and two samples after it" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$root/scripts/fetch-test-images.sh" "$build/test-images"
"$build/tools/make_demo_video" "$work/soak.avi" "$build/test-images/astronaut.png" "$build/test-images/coffee.png" 3 3
TMPDIR="$work" "$build/tools/presence_replay" "$work/soak.avi" >"$work/status.log" 2>"$work/diagnostics.log" &
pid=$!

# Resident memory in kB and open descriptors; through ps and lsof where there is no /proc (macOS).
if [ -d "/proc/$pid" ]; then
  rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
  fds_of() { ls "/proc/$pid/fd" | wc -l; }
else
  rss_of() { ps -o rss= -p "$pid" | tr -d ' '; }
  fds_of() { lsof -p "$pid" -F f | grep -c '^f[0-9]'; }
fi

end=$(( $(date +%s) + minutes * 60 ))
start=$(date +%s)
base_rss=""; base_fds=""; max_rss=0; max_fds=0
echo "# seconds rss_kb fds"
while [ "$(date +%s)" -lt "$end" ]; do
  sleep "$interval"
  kill -0 "$pid" 2>/dev/null || { echo "soak: the detector ended early" >&2; cat "$work/diagnostics.log" >&2; exit 1; }
  rss=$(rss_of); fds=$(fds_of); t=$(( $(date +%s) - start ))
  echo "$t $rss $fds"
  if [ "$t" -ge "$warmup_seconds" ]; then
    [ -n "$base_rss" ] || { base_rss=$rss; base_fds=$fds; }
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    [ "$fds" -gt "$max_fds" ] && max_fds=$fds
  fi
done
touch "$work/presence_detector.stop"
status=0
wait "$pid" || status=$?
scores=$(grep -c '"score"' "$work/status.log" || true)
echo "soak: $minutes min, $scores score lines, exit status $status"
echo "soak: after warm-up RSS $base_rss kB -> peak $max_rss kB, descriptors $base_fds -> peak $max_fds"
[ "$status" -eq 0 ] || { echo "soak: exit status $status" >&2; exit 1; }
[ -n "$base_rss" ] || { echo "soak: no sample after the warm-up" >&2; exit 1; }
if [ $((max_rss - base_rss)) -gt "$rss_bound_kb" ]; then echo "soak: resident memory grew by $((max_rss - base_rss)) kB" >&2; exit 1; fi
if [ $((max_fds - base_fds)) -gt "$fd_bound" ]; then echo "soak: open descriptors grew by $((max_fds - base_fds))" >&2; exit 1; fi
echo "soak: memory and descriptors flat"
