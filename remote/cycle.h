// The cycle test's delay, read from the four-character delay field. Platform-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

constexpr uint32_t MaxCycleDelayMs = 9999;

// The field's whole text read as one signed decimal number, leading blanks skipped, nothing
// else allowed ("0500" 500 ms, " 120" 120 ms, "+012" 12 ms; "0 12", "12 " and "" are not
// numbers). nullopt when the text is not a number or the number lies outside 0 to 9999 ms: a
// negative delay is no delay.
std::optional<uint32_t> CycleDelayFromText(std::string_view text);
