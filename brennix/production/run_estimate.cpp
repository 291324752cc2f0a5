/*
 * Turns the target's acknowledgements into a transfer rate, the rate and remaining bytes into
 * rounded-up seconds and clock text, and both into the window title. CRateMeter takes each item's
 * first acknowledgement as its baseline and measures only what comes after it; StartItem clears
 * the baseline but keeps m_rate, so the earlier item's rate stands until this item has two points.
 */
#include "brennix/production/run_estimate.h"

#include <cmath>
#include <cstdio>

void CRateMeter::StartItem() {
  m_started = false;
  m_firstMs = 0;
  m_firstBytes = 0;
}

void CRateMeter::Add(uint64_t nowMs, long long sentBytes) {
  if (!m_started) {
    m_started = true;
    m_firstMs = nowMs;
    m_firstBytes = sentBytes;
    return;
  }
  // A second acknowledgement at the same millisecond or with no new bytes keeps the old rate,
  // which also avoids dividing by zero.
  if (nowMs <= m_firstMs || sentBytes <= m_firstBytes) return;
  m_rate = static_cast<double>(sentBytes - m_firstBytes) * 1000.0 /
           static_cast<double>(nowMs - m_firstMs);
}

double CRateMeter::BytesPerSecond() const { return m_rate; }

long long SecondsLeft(long long remainingBytes, double bytesPerSecond) {
  // The negated test also turns a NaN rate into -1.
  if (!(bytesPerSecond > 0)) return -1;
  if (remainingBytes <= 0) return 0;
  return static_cast<long long>(std::ceil(static_cast<double>(remainingBytes) / bytesPerSecond));
}

std::string DurationText(long long seconds) {
  if (seconds < 0) return "?";
  char text[40];
  // Example: 3723 seconds gives h 1, m 2, s 3, written "1:02:03"; 75 gives "1:15".
  const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
  }
  return text;
}

std::string StatusTitle(const std::string& mainTitle, const CTitleStatus& status) {
  std::string title = mainTitle + " - " + status.port;
  if (status.continuous) {
    title += " passed " + std::to_string(status.passed) + ", failed " +
             std::to_string(status.failed);
  }
  // A rate of 0 (none measured yet) leaves out the whole rate and times part.
  if (status.transferring && status.bytesPerSecond > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", status.bytesPerSecond / 1000.0);
    title += std::string(" - ") + rate + " kB/s, item " + DurationText(status.itemSecondsLeft) +
             ", run " + DurationText(status.runSecondsLeft) + " left";
  }
  return title;
}
