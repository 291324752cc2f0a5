// The rate and time left of a flash run, and the window title that shows them with the COM
// port and, in continuous mode, the runs passed and failed. Platform-free; a CRateMeter
// belongs to one thread (the dialog's), the functions are pure.
#pragma once

#include <cstdint>
#include <string>

// The transfer rate of one item, from the target's acknowledgements: the bytes acknowledged
// after the first acknowledged block over the time since it. The first block's own time holds
// the target's reset and handshake, which would make the rate of a short item look low.
class CRateMeter {
 public:
  // A new item begins. The rate of the item before stays the estimate until this item has
  // its own, so a run's time left is known from its second item's first blocks on.
  void StartItem();
  // sentBytes (the item's total so far) were acknowledged at nowMs (any monotonic clock).
  void Add(uint64_t nowMs, long long sentBytes);
  // Bytes per second; 0 while neither this item nor an earlier one has given a rate.
  double BytesPerSecond() const;

 private:
  bool m_started = false;
  uint64_t m_firstMs = 0;
  long long m_firstBytes = 0;
  double m_rate = 0;  // this item's, or the last item's until this one has one
};

// Seconds to send remainingBytes at bytesPerSecond, rounded up; -1 when the rate is unknown
// (0 or less). 0 for nothing left.
long long SecondsLeft(long long remainingBytes, double bytesPerSecond);

// "0:07", "12:30", "1:02:03"; "?" for a negative (unknown) time.
std::string DurationText(long long seconds);

// What the title shows besides the program's title.
struct CTitleStatus {
  std::string port;                  // "COM3:" or "USB"
  bool continuous = false;           // show the counters
  int passed = 0;                    // runs that ended with every item sent successfully
  int failed = 0;                    // runs that ended otherwise (cancelled ones included)
  bool transferring = false;         // an item is being sent: show the rate and times left
  double bytesPerSecond = 0;         // 0: not known yet
  long long itemSecondsLeft = -1;    // -1: not known
  long long runSecondsLeft = -1;
};

// mainTitle stays at the start, since other copies find this window by it:
// "<mainTitle> - COM3:", then " passed 3, failed 1" in continuous mode, then while a transfer
// runs and its rate is known " - 9.7 kB/s, item 0:04, run 0:12 left" (1 kB = 1000 bytes).
// Short, and the most telling first: the title bar cuts off what does not fit.
std::string StatusTitle(const std::string& mainTitle, const CTitleStatus& status);
