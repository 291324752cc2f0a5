// A small station for the web server's tests: two heads, a handful of units with hostile text,
// commands recorded, and events emitted on the caller's thread the way a head's thread would.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brennix/station/station_view.h"

class CFakeStationView : public IStationView {
 public:
  CFakeStationView();

  std::vector<CHeadView> Heads() override;
  bool Units(int limit, const std::string& beforeId, const std::string& result,
             std::vector<CUnitRecord>& units) override;
  CStationTotals Totals(int hours) override;
  CKitView Kit() override;
  std::string StationName() override { return "line-3 <b>"; }
  bool Healthy() override;
  CommandResult Pause(int head) override;
  CommandResult Resume(int head) override;
  CommandResult SetSerial(int head, const std::string& serial) override;
  int Subscribe(EventSink sink) override;
  void Unsubscribe(int id) override;

  // Calls every sink in turn with one share, outside the lock that Subscribe and Unsubscribe
  // take, as the station does.
  void Emit(const CStationEvent& event);
  size_t Subscribers();
  void SetHealthy(bool healthy);
  // Adds count passed units older than every unit there is (for paging).
  void AddOldUnits(int count);
  // Every unit, newest first.
  std::vector<CUnitRecord> AllUnits();
  // The commands seen ("pause 1", "resume 2", "serial 2 SN-1") and the order of the view calls
  // an event stream makes ("subscribe", "heads", ...).
  std::vector<std::string> Commands();
  std::vector<std::string> CallLog();
  void ClearCallLog();
  // The hours a Totals call asked for last.
  int LastHours();

 private:
  CHeadView* Find(int head);  // m_lock held

  std::mutex m_lock;  // guards everything: the server calls from its threads
  std::vector<CHeadView> m_heads;
  std::vector<CUnitRecord> m_units;  // newest first
  std::vector<std::pair<int, EventSink>> m_sinks;
  int m_nextSink = 1;
  bool m_healthy = true;
  int m_lastHours = 0;
  std::vector<std::string> m_commands;
  std::vector<std::string> m_callLog;
};
