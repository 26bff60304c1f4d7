#pragma once

#include <cstdint>

namespace face_detector {

// What one model file may cost the engine. A file can be well formed and
// still ask for gigabytes or minutes a frame; the reader adds up these
// figures from the shapes alone (model_cost.cpp), once for the whole graph,
// and refuses the model before the allocation that would pay for it.
//
// The short-range face model needs, per frame: 32.3 M multiply-accumulates in
// all and 7.4 M in its largest operator (the first 5×5 convolution), 102,400
// kernel taps × output pixels in its largest operator and 239,616 in all,
// 9.9 MB of activations (every tensor an operator writes, plus the input),
// and 0.41 MB of float constants, each used by one operator. Each budget below
// leaves at least 10× that, and all of them together keep a helper process
// that samples once a second near 200 MB and a fraction of a second a frame.
struct Budget {
  const char* name;
  uint64_t limit;
  const char* unit;
};

namespace budgets {

// Constants decoded to float32, a buffer that several tensors share counted
// once (the engine shares it too), and what the engine keeps of every tensor
// and operator (names cut to 64 bytes, shapes, inputs). 8 MiB: 17.8× the
// model's 471,487 bytes (405,560 of them constants).
inline constexpr Budget kConstantBytes{"constant data", 8ull << 20, "bytes"};

// The inference library packs its own copy of each convolution's filter and
// bias, once per operator, even when operators share a buffer, padded to the
// tiles of its microkernels (model_cost.cpp has the rule). 8 MiB: 17.9× the
// model's 468,864 bytes.
inline constexpr Budget kPackedWeightBytes{"packed weights", 8ull << 20, "bytes"};

// Every tensor that an operator writes, summed as if none were reused: the
// inference library's workspace never needs more. 100 MiB: 10.6×.
inline constexpr Budget kActivationBytes{"activation memory", 100ull << 20, "bytes"};

// Work per frame bounds the frame's time, which the stop request waits for.
// 2^29 (537 M): 16.6×, tens of milliseconds on one core of a laptop.
inline constexpr Budget kTotalMacs{"multiply-accumulates per frame", 1ull << 29, "multiply-accumulates"};

// One operator is one uninterrupted call of the inference library; a single
// operator out of all proportion is named as such. 2^27 (134 M): 18×.
inline constexpr Budget kOperatorMacs{"multiply-accumulates per operator", 1ull << 27, "multiply-accumulates"};

// A convolution or pooling window keeps a pointer (8 bytes) per kernel tap
// and output pixel in the inference library's indirection buffer, built when
// the model loads. 2^21 per operator (16 MiB of pointers): 20×; 2^22 in all
// (32 MiB): 17.5×.
inline constexpr Budget kOperatorWindowTaps{"kernel taps times output pixels per operator", 1ull << 21, "taps"};
inline constexpr Budget kTotalWindowTaps{"kernel taps times output pixels in all", 1ull << 22, "taps"};

// Images and camera frames. A compressed file of a few kilobytes can declare
// 16384 × 16384 pixels, and decoding it takes 805 MB before the detector sees
// a pixel (more with the colour conversion), so the tools read an image's
// size from its header and refuse it first; frames are checked as they come.
// 4096 × 4096 (16.8 M pixels, 48 MiB as 8-bit RGB) is four times the largest
// camera mode we know of (1920 × 1080 is 2.1 M) and 44× a 640 × 480 frame.
inline constexpr Budget kImagePixels{"image pixels", 4096ull * 4096, "pixels"};

}  // namespace budgets
}  // namespace face_detector
