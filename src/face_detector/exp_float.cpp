#include "exp_float.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace face_detector {
namespace {

// ln 2 in three parts: the first two have at most 44 significant bits, so that
// their products with k (|k| <= 151, 8 bits) are exact.
constexpr double kLn2Hi = 0x1.62e42fefa3a00p-1;
constexpr double kLn2Mid = -0x1.0ca86c3898c00p-49;
constexpr double kLn2Lo = -0x1.ff0342542fc33p-94;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;

// Adding and taking away 1.5 * 2^52 rounds any |value| < 2^51 to an integer in
// the default rounding mode, with no call into the C library.
constexpr double kRounder = 6755399441055744.0;

// Past these e^x is more than the largest float plus half its spacing, or less
// than half the smallest subnormal: the result is inf or 0 in any case.
constexpr float kOverflowAbove = 89.0f;
constexpr float kUnderflowBelow = -104.0f;

// 2^k for the exponents of this range (a normal double).
double power_of_two(int k) {
  const uint64_t bits = static_cast<uint64_t>(1023 + k) << 52;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// --- Double-double arithmetic: a value as an unevaluated sum hi + lo, |lo| <= ulp(hi) / 2.

struct Double2 {
  double hi, lo;
};

Double2 two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Double2 quick_two_sum(double a, double b) {  // |a| >= |b|
  const double s = a + b;
  return {s, b - (s - a)};
}

// Dekker's splitting: hi holds the upper 26 bits, so products of halves are exact.
Double2 split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

Double2 two_product(double a, double b) {
  const double p = a * b;
  const Double2 x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Double2 add(const Double2& a, const Double2& b) {
  const Double2 s = two_sum(a.hi, b.hi);
  const Double2 t = two_sum(a.lo, b.lo);
  const Double2 u = quick_two_sum(s.hi, s.lo + t.hi);
  return quick_two_sum(u.hi, u.lo + t.lo);
}

Double2 multiply(const Double2& a, const Double2& b) {
  const Double2 p = two_product(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Double2 divide(const Double2& a, double n) {
  const double q1 = a.hi / n;
  const Double2 p = two_product(q1, n);
  const double q2 = (((a.hi - p.hi) - p.lo) + a.lo) / n;
  return quick_two_sum(q1, q2);
}

float next_float(float value, bool up) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits = up ? bits + 1 : bits - 1;  // positive values: the bit patterns count the floats
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The float nearest to hi + lo. A double nearest to a float needs only
// rounding, unless it is the exact middle between two floats (a double too):
// then lo says on which side the sum lies.
float round_to_float(const Double2& v) {
  const float f = static_cast<float>(v.hi);
  const double fd = static_cast<double>(f);
  if (fd == v.hi || v.lo == 0.0) return f;
  const float g = next_float(f, fd < v.hi);  // the float on the other side of hi
  if (fd + static_cast<double>(g) != 2.0 * v.hi) return f;
  return (v.lo > 0.0) == (g > f) ? g : f;
}

// e^x to about 2^-100 relative, as a double-double: x - k ln 2 = r, |r| <= 0.35, and
// e^r = 1 + r (1 + r/2 (1 + r/3 (... (1 + r/24)))), which leaves out r^25 / 25! < 2^-120.
float exp_slow(double x, int k) {
  const double kd = static_cast<double>(k);
  const Double2 r = add(two_sum(x - kd * kLn2Hi, -kd * kLn2Mid), {-kd * kLn2Lo, 0.0});
  Double2 sum = {1.0, 0.0};
  for (int n = 24; n >= 1; --n) sum = add({1.0, 0.0}, divide(multiply(r, sum), static_cast<double>(n)));
  const double scale = power_of_two(k);
  return round_to_float({sum.hi * scale, sum.lo * scale});
}

}  // namespace

float exp_float(float x) {
  if (x != x) return x + x;  // NaN
  if (x > kOverflowAbove) return std::numeric_limits<float>::infinity();
  if (x < kUnderflowBelow) return 0.0f;

  // x = k ln 2 + r, |r| <= 0.35: x - k ln2_hi is exact, the rest errs by < 2^-106.
  const double xd = static_cast<double>(x);
  const double kd = (xd * kInvLn2 + kRounder) - kRounder;
  const int k = static_cast<int>(kd);
  const double r = (xd - kd * kLn2Hi) - kd * kLn2Mid;

  // e^r by its Taylor series to r^13 (the rest < 2^-57 relative), by Horner's
  // rule; with the rounding of r and of each step, within 2^-51.5 of e^r.
  constexpr double c[] = {1.0 / 2,     1.0 / 6,      1.0 / 24,      1.0 / 120,      1.0 / 720,       1.0 / 5040,
                          1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800};
  double p = c[11];
  for (int i = 10; i >= 0; --i) p = p * r + c[i];
  const double y = (1.0 + (r + r * (r * p))) * power_of_two(k);

  // Every value within 2^-48 of y rounds to the same float: so does e^x. Of all
  // floats, 54 fail this test (the nearest e^x to a midpoint between floats is
  // 2^-52.6 from it, relative, at x = -14.567...), and take the slow path.
  const float low = static_cast<float>(y * (1.0 - 0x1p-48));
  const float high = static_cast<float>(y * (1.0 + 0x1p-48));
  if (low == high) return low;
  return exp_slow(xd, k);
}

}  // namespace face_detector
