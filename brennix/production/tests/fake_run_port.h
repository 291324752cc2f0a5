// A run engine port over a scripted target, for tests of what runs over RunSeries (the engine
// itself, the station's unit records) without a line: the scripted transfer port, a clock of its
// own, and a pause that a test may interrupt with a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/tests/scripted_port.h"
#include "brennix/production/run_engine.h"

namespace run_test {

using dlcore::test::CScriptedPort;

inline const std::string kAck(1, char(dlcore::BT_ACK));
inline const std::string kNak(1, char(dlcore::BT_NAK));

inline bool IsBlock(const std::vector<uint8_t>& w) {
  return w.size() > 3 && w[0] == dlcore::BT_SOH;
}
inline bool IsEot(const std::vector<uint8_t>& w) {
  return w.size() == 1 && w[0] == dlcore::BT_EOT;
}

// The port as the engine sees it.
class CFakeRunPort : public IRunPort {
 public:
  CScriptedPort line;
  bool opens = true;
  bool handshake = true;     // the display asks for each image with 'C'
  bool stopInPause = false;  // a stop comes during the pause between runs
  bool stopAfterOpen = false;  // a stop comes while the port waits for the display
  int opened = 0;
  int closedAfterStop = 0;
  uint64_t nowMs = 0;

  bool Open(std::string& why) override {
    if (!opens) {
      why = "/dev/fake: busy: another program has the port open";
      return false;
    }
    ++opened;
    line.rx.clear();
    if (handshake) line.Queue("C");
    if (stopAfterOpen) line.stop = true;
    return true;
  }
  dlcore::ITransferPort& Transfer() override { return line; }
  std::string FailureDetail() override { return "read: errno 5"; }
  std::string Name() const override { return "/dev/fake"; }
  void Close(bool afterStop) override { closedAfterStop += afterStop ? 1 : 0; }
  bool WaitForStop(int ms) override {
    nowMs += static_cast<uint64_t>(ms);
    if (stopInPause) line.stop = true;
    return line.stop;
  }
  bool StopRequested() const override { return line.stop; }
  std::string StopText() const override { return "stopped by the test"; }
  uint64_t NowMs() const override { return nowMs; }
};

// A display that takes every image and says `line`, then asks for the next one.
inline std::function<std::string(const std::vector<uint8_t>&)> Accepting(const std::string& line) {
  return [line](const std::vector<uint8_t>& w) { return IsEot(w) ? kAck + line + "C" : kAck; };
}

}  // namespace run_test
