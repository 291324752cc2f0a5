/*
 * Parses an integer field's text by hand. Digits collect in 64 bits so an overflow is caught
 * before it can wrap, and value is written only after every rule has passed.
 */
#include "brennix/ui/exchange_rules.h"

#include <climits>
#include <cstdint>

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

bool ParseDialogInteger(const std::string& text, int& value) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t magnitude = 0;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    magnitude = magnitude * 10 + (text[i] - '0');
    // A number too large for int is not an integer the field can hold.
    if (magnitude > static_cast<int64_t>(INT_MAX) + 1) return false;
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  while (i < n && IsBlank(text[i])) ++i;
  if (i != n) return false;
  int64_t signedValue = negative ? -magnitude : magnitude;
  // The loop lets the magnitude reach INT_MAX + 1, which only a minus sign brings into range:
  // "2147483648" is refused here, while "-2147483648" passes.
  if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
  value = static_cast<int>(signedValue);
  return true;
}
