/*
 * Trims white space, takes one sign, then accumulates digits in a long long, so that a bad
 * character and an out-of-range value get different answers.
 */
#include "camera_index.h"

#include <climits>

namespace presence {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

CameraIndexArgument not_an_integer() { return {std::nullopt, "is not an integer"}; }

}  // namespace

CameraIndexArgument parse_camera_index(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  bool negative = false;
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  // Empty text, blanks alone or a lone sign end here.
  if (begin == end) return not_an_integer();
  // Every character is looked at before the range is judged: "99999999999x" is no integer at all.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long value = 0;
  bool beyond = false;
  for (size_t i = begin; i < end; ++i) {
    if (!is_digit(text[i])) return not_an_integer();
    // Accumulation stops once past the limit, so value cannot overflow: 2147483648 sets beyond,
    // and later digits are only checked.
    if (!beyond) value = value * 10 + (text[i] - '0');
    beyond = beyond || value > limit;
  }
  if (beyond)
    return {std::nullopt,
            "is an integer out of range (" + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) + ")"};
  // Negated as a long long: the magnitude of INT_MIN does not fit an int.
  return {static_cast<int>(negative ? -value : value), ""};
}

}  // namespace presence
