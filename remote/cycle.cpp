/*
 * Parses the delay field's text by hand, so any character outside the accepted form rejects the
 * whole text.
 */
#include "remote/cycle.h"

std::optional<uint32_t> CycleDelayFromText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + uint32_t(text[i] - '0');
    // The check runs after each digit, so the value never exceeds 99999 and cannot wrap.
    if (value > MaxCycleDelayMs) return std::nullopt;
  }
  // "-0" is zero, not a negative delay.
  if (negative && value != 0) return std::nullopt;
  return value;
}
