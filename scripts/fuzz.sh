#!/usr/bin/env bash
# Fuzzes the model reader, and the inference on every model that loads, for a
# number of seconds, seeded with the real model, truncations of it, the
# edition with trailing metadata and small made models of costly shapes
# (fuzz/make_seeds.cpp).
#   fuzz.sh FUZZ_BUILD_DIR SECONDS [JOBS]   (JOBS: that many worker processes, 1 unless given)
set -euo pipefail
build="$(cd "$1" && pwd)"
seconds="${2:-60}"
jobs="${3:-1}"
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib.sh"
model="$root/$pd_model_path"
seeds="$build/fuzz-seeds"; corpus="$build/fuzz-corpus"; artifacts="$build/fuzz-artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
cp "$model" "$seeds/model.tflite"
size=$(wc -c < "$model" | tr -d " ")  # wc, not stat: its flags differ between systems
for cut in 0 8 64 512 4096 65536 $((size / 2)) $((size - 16)) $((size - 1)); do
  head -c "$cut" "$model" > "$seeds/truncated-$cut.tflite"
done
{ cat "$model"; head -c 714 /dev/zero; } > "$seeds/with-trailer.tflite"
"$build/fuzz/make_seeds" "$seeds"
max_len=$((size + 1024))
for seed in "$seeds"/*; do
  seed_size=$(wc -c < "$seed" | tr -d " ")
  [ "$seed_size" -gt "$max_len" ] && max_len=$seed_size
done
# A peak above 256 MB is a finding, and so is a single allocation beyond the
# largest budget (128 MiB). An input here is at most a few hundred kilobytes,
# so a model within the budgets (model_budgets.h) may hold at most its
# constants and packed weights (8 + 8 MiB), activations (100 MiB) and
# indirection buffers (32 MiB): 148 MiB, about 170 MiB with the sanitizer's
# shadow memory, where the program and libFuzzer take about 60 MB more.
# On macOS the program's baseline is higher (AppKit and AVFoundation, 16 KB pages): its ceiling
# there exceeds Linux's by 96 MB (tests/support/memory_budget.h), so the limit does too.
rss_limit_mb=256
[ "$(uname -s)" != Darwin ] || rss_limit_mb=$((rss_limit_mb + 96))
# AddressSanitizer's quarantine of freed memory is kept to 16 MiB and freed
# memory goes back to the system, so that what earlier inputs freed does not count.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:allocator_release_to_os_interval_ms=500"
# Always in fork mode, even with one job: each worker process runs for a while
# and then gives way to a fresh one, so that the corpus a long run gathers in
# memory does not count towards the peak. A crash, a timeout and memory over
# the limit each stop the run.
"$build/fuzz/model_fuzzer" -fork="$jobs" -ignore_crashes=0 -ignore_ooms=0 -ignore_timeouts=0 -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb=128 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds"
