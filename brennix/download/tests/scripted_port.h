// A transfer port whose far end is a function, for tests of what runs over the block transfer
// (the transfer itself, the run engine) without a line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "brennix/download/block_transfer.h"

namespace dlcore::test {

// A port whose far end is a function: it sees every write and may queue replies. A receive
// that cannot be met passes one second of the port's clock and times out at once.
class CScriptedPort : public dlcore::ITransferPort {
 public:
  // Called with each write; returns the bytes the target answers with.
  std::function<std::string(const std::vector<uint8_t>& written)> target;
  std::vector<std::vector<uint8_t>> writes;
  std::deque<uint8_t> rx;
  bool failed = false;
  bool stop = false;
  int64_t now = 0;

  bool IsUsb() const override { return false; }
  void Send(const uint8_t* bytes, size_t count) override {
    writes.emplace_back(bytes, bytes + count);
    if (target) Queue(target(writes.back()));
  }
  RxResult Receive(std::vector<uint8_t>& out, size_t count, int) override {
    out.clear();
    if (rx.size() >= count && count > 0) {
      out.assign(rx.begin(), rx.begin() + count);
      rx.erase(rx.begin(), rx.begin() + count);
      return RxResult::Done;
    }
    return Unmet();
  }
  RxResult ReceiveLine(std::string& text, int) override {
    text.clear();
    for (size_t i = 0; i < rx.size(); ++i) {
      if (rx[i] == '\r' || rx[i] == 0) {
        text.assign(rx.begin(), rx.begin() + i + 1);
        rx.erase(rx.begin(), rx.begin() + i + 1);
        return RxResult::Done;
      }
    }
    return Unmet();
  }
  void WaitSent() override { waitedSent = writes.size(); }
  void Pause(int) override {}
  bool StopRequested() const override { return stop; }
  int64_t NowInSeconds() const override { return now; }

  void Queue(const std::string& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
  size_t waitedSent = 0;

 private:
  RxResult Unmet() {
    if (failed) return RxResult::PortFailed;
    if (stop) return RxResult::Stopped;
    ++now;
    return RxResult::TimedOut;
  }
};

}  // namespace dlcore::test
