#pragma once

namespace face_detector {

// e^x correctly rounded to float (round to nearest, ties to even), for every
// float x, including the subnormal results below e^-87.3, +inf above
// e^88.72, 0 and inf at the ends, and NaN for NaN.
//
// The engine's scores go through it in place of the C library's expf: glibc's
// and Apple's each differ from the correctly rounded value on a few floats in
// 10^5, and not on the same ones, whereas a correctly rounded result is one
// value, whatever computes it. It uses only double additions and
// multiplications (no library call, no fused multiply-add), so it is also
// quick: a double-precision evaluation whose error is bounded, and a
// double-double one for the few inputs whose first result lies too near the
// middle between two floats to round with certainty.
float exp_float(float x);

}  // namespace face_detector
