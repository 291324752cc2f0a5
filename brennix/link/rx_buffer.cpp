/*
 * Implements the receive-request rules twice: as functions over a plain vector and as CRxBuffer,
 * whose bytes live in m_bytes from m_head on so that taking or dropping only moves m_head. Append
 * bounds what is kept, FindLineEnd resumes at m_scanned so no byte is searched twice, and Take and
 * DropOldest shrink m_scanned and m_lineBytes with the front before Compact reclaims storage.
 */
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
  // Count 0, or a line request without a line end, hands over everything; the swap gives the
  // storage to out.
  if (n == 0) {
    out.swap(buffer);
    buffer.clear();
    return;
  }
  // An unmet count request gets what there is: count 10 on 4 bytes takes 4.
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

namespace {

bool IsLineEnd(uint8_t byte) { return byte == 0x0D || byte == 0x00; }

}  // namespace

void CRxBuffer::SetWaiting(size_t count, bool lineMode) { m_need = lineMode ? 0 : count; }

void CRxBuffer::Append(const uint8_t* bytes, size_t count) {
  // Byte by byte, so that one large delivery never holds more than the bound either.
  const size_t keep = std::max(kMaxKept, m_need);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    if (IsLineEnd(byte)) {
      m_bytes.push_back(byte);
      m_lineBytes = 0;
    } else if (m_lineBytes >= LINK_MAX_LINE_CHARS && size() >= m_need) {
      ++m_dropped;
      continue;
    } else {
      m_bytes.push_back(byte);
      ++m_lineBytes;
    }
    // keep is at least m_need, so this never drops a byte the waiting request still needs.
    if (size() > keep) DropOldest(1);
  }
}

int CRxBuffer::FindLineEnd() {
  const size_t end = m_bytes.size();
  // Bytes before m_head + m_scanned are known to hold no line end.
  for (size_t i = m_head + m_scanned; i < end; ++i) {
    ++m_searchedTotal;
    if (IsLineEnd(m_bytes[i])) {
      // The next search finds it again at once, until a take removes it.
      m_scanned = i - m_head;
      return static_cast<int>(m_scanned);
    }
  }
  m_scanned = size();
  return -1;
}

bool CRxBuffer::RequestMet(size_t count, bool lineMode) {
  if (lineMode) return FindLineEnd() != -1;
  return count == 0 || size() >= count;
}

void CRxBuffer::Take(std::vector<uint8_t>& out, size_t count, bool lineMode) {
  size_t n = count;
  if (lineMode) {
    const int end = FindLineEnd();
    n = end < 0 ? 0 : static_cast<size_t>(end) + 1;
  }
  if (n == 0) n = size();
  n = std::min(n, size());
  const auto from = m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head);
  out.assign(from, from + static_cast<std::ptrdiff_t>(n));
  m_head += n;
  // m_scanned counts from the front, so it loses the taken bytes.
  m_scanned = m_scanned > n ? m_scanned - n : 0;
  m_lineBytes = std::min(m_lineBytes, size());
  Compact();
}

void CRxBuffer::Clear() {
  m_bytes.clear();
  m_head = 0;
  m_scanned = 0;
  m_lineBytes = 0;
}

void CRxBuffer::DropOldest(size_t count) {
  m_head += count;
  m_dropped += count;
  m_scanned = m_scanned > count ? m_scanned - count : 0;
  m_lineBytes = std::min(m_lineBytes, size());
  Compact();
}

void CRxBuffer::Compact() {
  // Erasing only once m_head reaches half the storage moves no more bytes than it frees.
  if (m_head == m_bytes.size()) {
    m_bytes.clear();
    m_head = 0;
  } else if (m_head >= m_bytes.size() / 2) {
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
  }
}
