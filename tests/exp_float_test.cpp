// The engine's own exp against a reference: e^x in double precision (and in
// long double where the double lies too near the middle between two floats
// for its rounding to float to be certain), rounded to float.
//
// PD_EXP_STRIDE=1 in the environment makes the sweep take every float of the
// range (about 2.2 * 10^9 of them, some minutes); the default takes a spread-out part.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "exp_float.h"

namespace fd = face_detector;

namespace {

uint32_t bits_of(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

float float_of(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// True when `value` lies within `relative` of a value halfway between two floats.
bool near_a_midpoint(double value, double relative) {
  const float low = static_cast<float>(value * (1.0 - relative));
  const float high = static_cast<float>(value * (1.0 + relative));
  return low != high;
}

// e^x correctly rounded to float, as far as the platform's double and long
// double exp can tell: the double is within a few units of its last place.
float reference_exp(float x) {
  const double e = std::exp(static_cast<double>(x));
  if (!near_a_midpoint(e, 0x1p-50)) return static_cast<float>(e);
  return static_cast<float>(std::exp(static_cast<long double>(x)));
}

uint32_t stride() {
  const char* text = std::getenv("PD_EXP_STRIDE");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<uint32_t>(std::atoi(text)) : 1009u;
}

// Every float of the same sign from 0 (inclusive) out to `end`.
void sweep(float end, uint32_t step, uint64_t& checked, uint64_t& wrong, uint64_t& unlike_libm) {
  const uint32_t sign = bits_of(end) & 0x80000000u;
  const uint32_t last = bits_of(end) & 0x7fffffffu;
  for (uint32_t magnitude = 0; magnitude <= last; magnitude += step) {
    const float x = float_of(sign | magnitude);
    const float ours = fd::exp_float(x);
    const float expected = reference_exp(x);
    ++checked;
    if (bits_of(ours) != bits_of(expected)) {
      if (++wrong <= 10) ADD_FAILURE() << std::hexfloat << "exp(" << x << ") = " << ours << ", not " << expected;
    }
    if (bits_of(ours) != bits_of(std::exp(x))) ++unlike_libm;
  }
}

TEST(ExpFloat, IsCorrectlyRoundedAcrossTheRangeWhereItIsNeitherZeroNorInfinite) {
  uint64_t checked = 0, wrong = 0, unlike_libm = 0;
  // Past -104 and 89 e^x is 0 and inf for every float: the table below has the ends.
  const uint32_t step = stride();
  sweep(-104.0f, step, checked, wrong, unlike_libm);
  sweep(89.0f, step, checked, wrong, unlike_libm);
  EXPECT_EQ(wrong, 0u) << "of " << checked;
  EXPECT_GT(checked, 1000000u / step);
  std::printf("%llu floats checked (every %u-th), %llu unlike the C library's expf\n",
              static_cast<unsigned long long>(checked), step, static_cast<unsigned long long>(unlike_libm));
}

// Of every float in the range, these are among the few whose e^x lies so near
// the middle between two floats that a double-precision evaluation cannot say
// which way it rounds (found by a sweep of every float).
TEST(ExpFloat, ValuesNextToTheMiddleBetweenTwoFloatsRoundTheRightWay) {
  const struct {
    float x, expected;
  } cases[] = {
      {-0x1.edfb24p-1f, 0x1.8633c4p-2f},  {-0x1.f02a66p+1f, 0x1.53997p-6f},  {-0x1.7acc62p+3f, 0x1.e51c66p-18f},
      {-0x1.d2259ap+3f, 0x1.fa6636p-22f}, {-0x1.6727d6p-4f, 0x1.d5047ep-1f}, {0x1.b78498p-1f, 0x1.2e02d6p+1f},
      {0x1.62b666p+1f, 0x1.ff48fap+3f},   {0x1.f12cdcp+3f, 0x1.554462p+22f}, {0x1.97f0f6p+4f, 0x1.b8a17cp+36f},
      {0x1.060e1ep+6f, 0x1.6e2e7p+94f},   {0x1.112856p+6f, 0x1.6f498ap+98f}, {0x1.fdff02p-17f, 0x1.0001p+0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.x);
    EXPECT_EQ(bits_of(fd::exp_float(c.x)), bits_of(c.expected)) << std::hexfloat << fd::exp_float(c.x);
    EXPECT_EQ(bits_of(reference_exp(c.x)), bits_of(c.expected));
  }
}

TEST(ExpFloat, EndsOfTheRangeAndSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float largest_finite_x = 0x1.62e42ep+6f;     // e^x just below the largest float
  const float smallest_nonzero_x = -0x1.9fe368p+6f;  // e^x just over half the smallest subnormal
  const struct {
    float x, expected;
  } cases[] = {
      {0.0f, 1.0f},
      {-0.0f, 1.0f},
      {0x1p-30f, 1.0f},
      {-0x1p-30f, 1.0f},
      {0x1p-24f, 0x1.000002p+0f},  // e^x just above the tie between 1 and the next float
      {-0x1p-25f, 1.0f},           // e^x just above the tie between 1 and the float below
      {-0x1p-24f, 0x1.fffffep-1f},
      {1.0f, 0x1.5bf0a8p+1f},
      {largest_finite_x, 0x1.ffff08p+127f},
      {std::nextafter(largest_finite_x, inf), inf},
      {-0x1.5d589ep+6f, 0x1.00004cp-126f},  // the last normal result, then the first subnormal
      {-0x1.5d58a0p+6f, 0x1.ffff98p-127f},
      {smallest_nonzero_x, 0x1p-149f},
      {std::nextafter(smallest_nonzero_x, -inf), 0.0f},
      {-104.0f, 0.0f},
      {100.0f, inf},
      {inf, inf},
      {-inf, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hexfloat << c.x);
    EXPECT_EQ(bits_of(fd::exp_float(c.x)), bits_of(c.expected)) << std::hexfloat << fd::exp_float(c.x);
    if (std::isfinite(c.x) && std::fabs(c.x) < 104.0f) {
      EXPECT_EQ(bits_of(reference_exp(c.x)), bits_of(c.expected));
    }
  }
  EXPECT_TRUE(std::isnan(fd::exp_float(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
