// Feeds arbitrary bytes through the receive rules: the first byte picks the request, the rest is
// the buffer. Whatever the input, the bytes taken and the bytes left must add up to the buffer
// in order, and a cleaned line must hold no LF, no CR run and no more than the cut length. The
// engines' CRxBuffer, fed the same bytes in pieces and searched after each, must agree with the
// plain rules (inputs stay far below its bound).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "brennix/link/rx_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool lineMode = data[0] & 0x80;
  const size_t count = data[0] & 0x7F;
  std::vector<uint8_t> buffer(data + 1, data + size);
  const std::vector<uint8_t> original = buffer;
  const bool met = ReceiveRequestMet(buffer, count, lineMode);
  if (original.size() <= LINK_MAX_LINE_CHARS) {
    CRxBuffer engine;
    engine.SetWaiting(count, lineMode);
    const size_t piece = 1 + count % 7;
    for (size_t at = 0; at < original.size(); at += piece) {
      engine.Append(original.data() + at, std::min(piece, original.size() - at));
      engine.RequestMet(count, lineMode);
    }
    if (engine.RequestMet(count, lineMode) != met) std::abort();
    if (engine.FindLineEnd() != FindLineEndIn(buffer)) std::abort();
    if (met) {
      std::vector<uint8_t> fromEngine, fromRules, rest = buffer;
      engine.Take(fromEngine, count, lineMode);
      TakeReceiveRequest(rest, fromRules, count, lineMode);
      if (fromEngine != fromRules || engine.size() != rest.size()) std::abort();
    }
  }
  if (met) {
    std::vector<uint8_t> out;
    TakeReceiveRequest(buffer, out, count, lineMode);
    std::vector<uint8_t> joined = out;
    joined.insert(joined.end(), buffer.begin(), buffer.end());
    if (joined != original) std::abort();
    if (!lineMode && count != 0 && out.size() != count) std::abort();
    if (lineMode && (out.empty() || (out.back() != '\r' && out.back() != 0))) std::abort();
  }
  std::string text(original.begin(), original.end());
  CleanLine(text);
  if (text.size() > LINK_MAX_LINE_CHARS) std::abort();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') std::abort();
    if (i > 0 && text[i] == '\r' && text[i - 1] == '\r') std::abort();
  }
  return 0;
}
