#!/usr/bin/env bash
# Fuzzes the model reader, and the inference on every model that loads, for a
# number of seconds, seeded with the real model, truncations of it and the
# edition with trailing metadata.
#   fuzz.sh FUZZ_BUILD_DIR SECONDS [JOBS]   (JOBS > 1: that many worker processes)
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-60}"
jobs="${3:-1}"
root="$(cd "$(dirname "$0")/.." && pwd)"
model="$root/mediapipe/models/blaze_face_short_range.tflite"
seeds="$build/fuzz-seeds"; corpus="$build/fuzz-corpus"; artifacts="$build/fuzz-artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
cp "$model" "$seeds/model.tflite"
size=$(wc -c < "$model" | tr -d " ")  # wc, not stat: its flags differ between systems
for cut in 0 8 64 512 4096 65536 $((size / 2)) $((size - 16)) $((size - 1)); do
  head -c "$cut" "$model" > "$seeds/truncated-$cut.tflite"
done
{ cat "$model"; head -c 714 /dev/zero; } > "$seeds/with-trailer.tflite"
# Memory that a model within the engine's budgets may take (model_budgets.h):
# the file (64 MiB), constants and packed weights (8 + 8 MiB), activations
# (100 MiB) and indirection buffers (32 MiB), about 212 MiB. The program,
# libFuzzer's corpus in memory and AddressSanitizer's quarantine (capped at
# 128 MiB) already come near 300 MiB in a short run. More than 768 MiB in all,
# or a single allocation beyond the largest budget (128 MiB), is a finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=128"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs" -ignore_crashes=0)
"$build/fuzz/model_fuzzer" "${parallel[@]+"${parallel[@]}"}" -max_total_time="$seconds" -max_len=$((size + 1024)) -rss_limit_mb=768 -malloc_limit_mb=128 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds"
