// The receive-buffer rules of the target link, free of any platform: when a receive request is
// met, which bytes it takes, and how a received text line is cleaned. CTargetLink applies them
// under its lock; they are here so that they can be tested and fuzzed natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A received text line is cut to this many characters.
constexpr size_t LINK_MAX_LINE_CHARS = 32768;

// Index of the first CR (0Dh) or NUL (00h) in `buffer`, or -1 if there is none.
int FindLineEndIn(const std::vector<uint8_t>& buffer);

// Whether `buffer` satisfies a receive request: in line mode a line end has arrived; otherwise
// `count` is 0 or at least `count` bytes are there.
bool ReceiveRequestMet(const std::vector<uint8_t>& buffer, size_t count, bool lineMode);

// Moves the bytes of a met request from the front of `buffer` to `out` (which is replaced):
// in line mode the first line with its CR or NUL; otherwise `count` bytes, or everything when
// `count` is 0. The bytes after them stay in `buffer`, in order. The request must be met
// (ReceiveRequestMet); if it is not, `out` gets what there is, up to `count`.
void TakeReceiveRequest(std::vector<uint8_t>& buffer, std::vector<uint8_t>& out, size_t count,
                        bool lineMode);

// Cleans a received text line in place: cuts it to LINK_MAX_LINE_CHARS, removes every LF and
// turns every run of two or more CRs into one CR.
void CleanLine(std::string& text);
