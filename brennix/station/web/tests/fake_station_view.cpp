/*
 * Serves a fixed station of two heads and six units to the web server's tests, under one mutex
 * because the server calls from its own threads while a test thread emits events and inspects the
 * results. The constructor builds the heads and the units, newest first. The queries and
 * subscriptions record their names in a call log, and accepted commands are recorded and change
 * the stored head, so the server's reply shows the new state. Emit hands an event to every
 * subscribed sink outside the lock, the way a head's thread would. The remaining methods let a
 * test read or steer that state.
 */
#include "brennix/station/web/tests/fake_station_view.h"

#include <algorithm>
#include <cstdio>

namespace {

// Pads n to twelve digits after 24 fixed characters: n = 5 ends in 000000000005, 36 characters in
// all, well inside the 48-byte buffer for any int.
std::string UnitId(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Puts the unit on head with port /dev/ttyUSB(head-1). A null result leaves the unit open: it has
// no end, seconds, result, exit code or items, which the server must render as nulls and an empty
// list. A finished unit gets exit code 0 when passed and 6 for any other result, and two items
// whose sizes sum to bytes (277 + 1045 = 1322).
CUnitRecord Unit(int n, int head, const char* result) {
  CUnitRecord unit;
  unit.seq = n;
  unit.id = UnitId(n);
  unit.station = "line-3";
  unit.head = head;
  unit.port = "/dev/ttyUSB" + std::to_string(head - 1);
  unit.kit = "/srv/kits/KVT.inf";
  unit.kitSha256 = std::string(64, 'c');
  unit.mode = "Flash";
  unit.started = "2026-12-17T11:00:00.000Z";
  if (result != nullptr) {
    unit.ended = "2026-12-17T11:00:42.500Z";
    unit.seconds = 42.5;
    unit.result = result;
    unit.exitCode = std::string(result) == "passed" ? 0 : 6;
    unit.items = {{"Boot.hex", 277, 0, 0, "Flash success"}, {"Main.hex", 1045, 1, 0, "OK"}};
    unit.bytes = 277 + 1045;
  }
  return unit;
}

}  // namespace

// Head 1 is mid-flash with every optional field set and markup in its last message. Head 2 sets
// only head, port and state, so its optional fields stay unset and come out as JSON nulls.
CFakeStationView::CFakeStationView() {
  CHeadView one;
  one.head = 1;
  one.port = "/dev/ttyUSB0";
  one.state = "flashing";
  one.file = "Main.hex";
  one.percent = 37;
  one.bytesPerSecond = 11520.5;
  one.secondsLeft = 12.25;
  one.units = 3;
  one.passed = 2;
  one.failed = 1;
  one.lastResult = "failed";
  one.lastMessage = "Error: <img src=x onerror=alert(1)>";
  one.nextSerial = "SN-0042";
  CHeadView two;
  two.head = 2;
  two.port = "/dev/ttyUSB1";
  two.state = "waiting";
  m_heads = {one, two};

  // Newest first. Unit 6 is still open; 5 carries everything a target or a file can throw at a
  // page or a spreadsheet.
  CUnitRecord open = Unit(6, 2, nullptr);
  // Unit 5 overrides the defaults with a serial starting with =, a comma and quotes in the kit
  // path, a negative exit code, and a line break, markup and invalid UTF-8 bytes in its message
  // and item, so both the JSON and the CSV writers meet them.
  CUnitRecord hostile = Unit(5, 1, "failed");
  hostile.serial = "=1+1";
  hostile.kit = "C:\\kits\\KVT, \"line 3\".inf";
  hostile.exitCode = -1;
  hostile.message = "<img src=x onerror=alert(1)>\nsecond line \xC3\x28 \xFF";
  hostile.items = {{"=cmd|' /C calc'!A0", 1024, 2, -1, "target said \xFE\xFF <script>"}};
  hostile.bytes = 1024;
  CUnitRecord passed = Unit(4, 2, "passed");
  passed.serial = "SN-0007";
  CUnitRecord cancelled = Unit(3, 1, "cancelled");
  // A station name starting with @ and a message starting with -, which the CSV must guard as it
  // guards a leading =.
  cancelled.station = "@line-3";
  cancelled.message = "-2+3";
  CUnitRecord interrupted = Unit(2, 2, "interrupted");
  // Interrupted keeps its result but drops its end and exit code, and its message starts with a
  // tab, another character the CSV guards.
  interrupted.ended.reset();
  interrupted.exitCode.reset();
  interrupted.message = "\tThe station stopped before this unit ended";
  CUnitRecord first = Unit(1, 1, "passed");
  // Index 0 is the newest, and tests index AllUnits by position: all[1] is the hostile unit.
  m_units = {open, hostile, passed, cancelled, interrupted, first};
}

std::vector<CHeadView> CFakeStationView::Heads() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("heads");
  return m_heads;
}

// Pages the newest-first list. With beforeId, the walk starts just after that unit, and an unknown
// id returns false. limit counts only units that pass the filter, and an open unit never matches a
// non-empty filter. Example: before the id of m_units[1] with limit 2 gives m_units[2] and
// m_units[3].
bool CFakeStationView::Units(int limit, const std::string& beforeId, const std::string& result,
                             std::vector<CUnitRecord>& units) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("units");
  units.clear();
  size_t from = 0;
  if (!beforeId.empty()) {
    const auto it = std::find_if(m_units.begin(), m_units.end(),
                                 [&](const CUnitRecord& unit) { return unit.id == beforeId; });
    if (it == m_units.end()) return false;
    from = static_cast<size_t>(it - m_units.begin()) + 1;
  }
  for (size_t i = from; i < m_units.size() && static_cast<int>(units.size()) < limit; ++i) {
    if (result.empty() || m_units[i].result == result) units.push_back(m_units[i]);
  }
  return true;
}

// Counts only finished units: 5 of the initial 6, since the open one has no result. It builds one
// bucket per hour ending at hour 11, and only the last bucket carries the totals. Example for
// hours = 12: h = 0 gives (24+11-12+1+0) % 24 = 0, and h = 11 gives 35 % 24 = 11.
CStationTotals CFakeStationView::Totals(int hours) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("totals");
  // Kept so a test can check how many hours the server asked for.
  m_lastHours = hours;
  CStationTotals totals;
  for (const CUnitRecord& unit : m_units) {
    if (!unit.result) continue;
    ++totals.units;
    totals.passed += *unit.result == "passed";
    totals.failed += *unit.result == "failed";
    totals.cancelled += *unit.result == "cancelled";
    totals.interrupted += *unit.result == "interrupted";
  }
  for (int h = 0; h < hours; ++h) {
    char hour[32];
    std::snprintf(hour, sizeof hour, "2026-12-17T%02d", (24 + 11 - hours + 1 + h) % 24);
    totals.lastHours.push_back(
        {hour, h == hours - 1 ? totals.units : 0, h == hours - 1 ? totals.passed : 0});
  }
  return totals;
}

CKitView CFakeStationView::Kit() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("kit");
  return {"/srv/kits/KVT.inf",
          std::string(64, 'c'),
          "Flash",
          {"1. Boot.hex (277 bytes)", "2. Main.hex (1045 bytes) <b>bold</b>"}};
}

bool CFakeStationView::Healthy() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_healthy;
}

// The caller holds m_lock. The pointer stays valid because m_heads is never resized after the
// constructor.
CHeadView* CFakeStationView::Find(int head) {
  for (CHeadView& view : m_heads) {
    if (view.head == head) return &view;
  }
  return nullptr;
}

// An unknown head returns before anything is recorded, so a refused command never shows in
// Commands. Pausing always sets the request flag, but only a waiting head becomes paused; a
// flashing head keeps its state.
CommandResult CFakeStationView::Pause(int head) {
  std::lock_guard<std::mutex> lock(m_lock);
  CHeadView* view = Find(head);
  if (view == nullptr) return CommandResult::NoSuchHead;
  m_commands.push_back("pause " + std::to_string(head));
  view->pauseRequested = true;
  if (view->state == "waiting") view->state = "paused";
  return CommandResult::Done;
}

// The reverse of Pause: only a paused head returns to waiting.
CommandResult CFakeStationView::Resume(int head) {
  std::lock_guard<std::mutex> lock(m_lock);
  CHeadView* view = Find(head);
  if (view == nullptr) return CommandResult::NoSuchHead;
  m_commands.push_back("resume " + std::to_string(head));
  view->pauseRequested = false;
  if (view->state == "paused") view->state = "waiting";
  return CommandResult::Done;
}

// Checks the head, then a length of at most 64 bytes, then any byte below 0x20 or DEL; only a
// serial that passes all three is recorded. An empty serial clears the head's next serial and is
// recorded as "serial N " with a trailing space.
CommandResult CFakeStationView::SetSerial(int head, const std::string& serial) {
  std::lock_guard<std::mutex> lock(m_lock);
  CHeadView* view = Find(head);
  if (view == nullptr) return CommandResult::NoSuchHead;
  if (serial.size() > 64) return CommandResult::BadValue;
  for (unsigned char c : serial) {
    if (c < 0x20 || c == 0x7F) return CommandResult::BadValue;
  }
  m_commands.push_back("serial " + std::to_string(head) + " " + serial);
  if (serial.empty()) {
    view->nextSerial.reset();
  } else {
    view->nextSerial = serial;
  }
  return CommandResult::Done;
}

// Ids start at 1 and only grow, so an id is never reused after Unsubscribe.
int CFakeStationView::Subscribe(EventSink sink) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("subscribe");
  m_sinks.emplace_back(m_nextSink, std::move(sink));
  return m_nextSink++;
}

// Removes every entry with that id. An unknown id changes nothing but is still logged.
void CFakeStationView::Unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.push_back("unsubscribe");
  m_sinks.erase(std::remove_if(m_sinks.begin(), m_sinks.end(),
                               [id](const auto& entry) { return entry.first == id; }),
                m_sinks.end());
}

// Copies the sinks under the lock and calls them after releasing it, so a sink, or the server
// unsubscribing on another thread, can take the lock without deadlock. A sink removed after the
// copy may still get this one event. Every sink receives the same share for one event.
void CFakeStationView::Emit(const CStationEvent& event) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_sinks) sinks.push_back(entry.second);
  }
  CEventShare share;
  for (const EventSink& sink : sinks) sink(event, share);
}

size_t CFakeStationView::Subscribers() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_sinks.size();
}

void CFakeStationView::SetHealthy(bool healthy) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_healthy = healthy;
}

// Appends after the oldest unit, so the list stays newest first. Each seq is 1000 plus the current
// size, so ids never clash with units 1 to 6; with 6 units, the first one added is 1006. Heads
// alternate between 1 and 2.
void CFakeStationView::AddOldUnits(int count) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (int i = 0; i < count; ++i) {
    m_units.push_back(Unit(1000 + static_cast<int>(m_units.size()), 1 + i % 2, "passed"));
  }
}

std::vector<CUnitRecord> CFakeStationView::AllUnits() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_units;
}

std::vector<std::string> CFakeStationView::Commands() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_commands;
}

std::vector<std::string> CFakeStationView::CallLog() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_callLog;
}

// Lets a test see only the calls made after setup.
void CFakeStationView::ClearCallLog() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_callLog.clear();
}

int CFakeStationView::LastHours() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lastHours;
}
