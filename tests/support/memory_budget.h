#pragma once

#include "sanitizer_environment.h"

// A test's budget for the peak resident memory of a built program is what the same program takes
// on the machine under test for a run that does next to nothing (its baseline, which the test
// measures first) plus what the case's work may add. The work costs the same bytes everywhere;
// the baseline does not. On macOS the program also maps and starts AppKit and AVFoundation (with
// CoreMedia and CoreVideo), which OpenCV's camera backend links, and counts 16 KB pages where
// Linux counts 4 KB ones. Budgets fixed at Linux's figures would fail there for the baseline
// alone, and budgets raised for macOS would be too loose here to see a 60 MiB copy.
//
// What a baseline may be at most, by platform, so that a machine far off the reasoning says so:
// - Linux, measured (x86-64, Debian 12, the sanitizer build): a detector refusing its model at
//   once 15.3-17.4 MB, detect_faces on one photograph 21-24 MB. Ceiling: 40 MB.
// - macOS (arm64), not measured: each 4 KB page the Linux run touches lies in one 16 KB page,
//   so the same pages count at most 4 times Linux's 24 MB, 96 MB; the frameworks add their
//   own, estimated at no more than 40 MB (an estimate: the first run on a Mac checks it).
//   Ceiling: 136 MB.
constexpr double baseline_ceiling_mb(SanitizerPlatform platform) {
  return platform == SanitizerPlatform::kMacOS ? 4 * 24.0 + 40.0 : 40.0;
}
