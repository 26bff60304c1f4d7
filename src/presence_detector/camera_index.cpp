/*
 * Turns text into an int by trimming both ends, taking one optional sign and accumulating digits
 * in a long long.
 */
#include "camera_index.h"

#include <climits>

namespace presence {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<int> parse_camera_index(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  long long value = 0;
  // With a 32-bit int, -2147483648 is accepted but 2147483648 is not, so the bound depends on the
  // sign.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Testing after each digit keeps the next multiplication from overflowing.
    if (value > limit) return std::nullopt;
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace presence
