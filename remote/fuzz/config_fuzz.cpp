// Feeds arbitrary settings files to the reader the window uses at Connect and at start: it must
// never crash, and a value it accepts has exactly the asked number of bytes.
#include "remote/config.h"
#include "remote/cycle.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TByteSetting seq = ReadByteSetting(text, ConnectSequenceKey, 11);
  if (seq.status == TSettingStatus::Ok && seq.bytes.size() != 11) std::abort();
  TByteSetting svc = ReadByteSetting(text, ServiceModeFrameKey, 5);
  if (svc.status == TSettingStatus::Ok && svc.bytes.size() != 5) std::abort();
  DescribeSettingProblem(seq, "x.ini", ConnectSequenceKey, "eleven", "Connect");
  std::optional<uint32_t> delay = CycleDelayFromText(text);
  if (delay && *delay > MaxCycleDelayMs) std::abort();
  return 0;
}
