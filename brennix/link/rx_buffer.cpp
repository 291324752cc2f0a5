#include "brennix/link/rx_buffer.h"

#include <algorithm>

int FindLineEndIn(const std::vector<uint8_t>& buffer) {
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == 0x0D || buffer[i] == 0x00) return static_cast<int>(i);
  }
  return -1;
}

bool ReceiveRequestMet(const std::vector<uint8_t>& buffer, size_t count, bool lineMode) {
  if (lineMode) return FindLineEndIn(buffer) != -1;
  return count == 0 || buffer.size() >= count;
}

void TakeReceiveRequest(std::vector<uint8_t>& buffer, std::vector<uint8_t>& out, size_t count,
                        bool lineMode) {
  size_t n = count;
  if (lineMode) {
    int end = FindLineEndIn(buffer);
    n = end < 0 ? 0 : static_cast<size_t>(end) + 1;
  }
  if (n == 0) {
    out.swap(buffer);
    buffer.clear();
    return;
  }
  n = std::min(n, buffer.size());
  out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

void CleanLine(std::string& text) {
  if (text.size() > LINK_MAX_LINE_CHARS) text.resize(LINK_MAX_LINE_CHARS);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '\n') continue;
    // LF is dropped first, so CR LF CR counts as a run of two CRs.
    if (c == '\r' && !clean.empty() && clean.back() == '\r') continue;
    clean.push_back(c);
  }
  text.swap(clean);
}
