// What the station's web side (the page, the API, the event stream) sees of the running station,
// and the only way it changes it: the heads' state, the unit records, the kit, the totals,
// pause, resume and a serial number. The station (heads, store) implements it; the web server
// only reads and asks through it, so the server can be tested against a small fake.
//
// Threads: every call may come from any of the web server's threads at once. Event sinks are
// called on the heads' threads (and the station's), outside any station-wide lock: a sink must
// not block; it copies what it needs and returns. A publish under way when Unsubscribe returns
// may still call the sink once, so a sink keeps alive (shares) whatever it reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brennix/records/unit_store.h"

// One head as a tile shows it.
struct CHeadView {
  int head = 0;                 // 1 for the first
  std::string port;             // the device as given
  std::string state;            // "waiting", "flashing", "missing", "paused" or "held"
  std::string file;             // the item being sent, as the kit writes it; empty when none
  int percent = 0;              // of the unit's image bytes (all its items), 0..100
  double bytesPerSecond = 0;    // the current item's rate, 0 when not flashing
  double secondsLeft = -1;      // the unit's estimate, -1 when unknown
  int64_t units = 0;            // units this head closed since the station started
  int64_t passed = 0;
  int64_t failed = 0;           // failed or cancelled
  std::optional<std::string> lastResult;  // "passed", "failed" or "cancelled"; none yet: absent
  std::string lastMessage;      // the last unit's words (empty when it passed)
  // The last closed unit's data block as shown (field -> text: serial, MAC ...); empty without
  // unit data.
  std::map<std::string, std::string> lastData;
  std::optional<std::string> nextSerial;  // the serial number the next unit will carry
  bool pauseRequested = false;  // paused, or pausing after the unit in progress
  // Why the station holds the head: the unit records refuse writes (it takes no new display
  // until they take them again), or ("held") a pool of the unit data has no value left; empty
  // when it does not.
  std::string reason;
};

// The kit the heads flash.
struct CKitView {
  std::string path;
  std::string sha256;                  // of the description file, lower-case hex
  std::string mode;                    // "Flash", "Verify" or "Erase"
  std::vector<std::string> planLines;  // the pre-flight plan's lines, without line ends
};

// The records' totals as the page shows them.
using CStationTotals = CUnitTotals;

// The station's link to the factory database, when it has one (--factory-db).
struct CFactoryView {
  bool connected = false;
  int64_t waiting = 0;              // closed units not yet in the factory
  double oldestWaitingSeconds = 0;  // how long the first of them has waited (0: none)
  int64_t setAside = 0;             // units the factory refused (kept, with the reason)
  int64_t sent = 0;                 // units sent since the station started
  std::string lastError;
  // The server's last words: SQLSTATE ("" when it was not heard) and message, and since when
  // (ISO 8601 UTC; "" once a unit went through after them).
  std::string lastState;
  std::string lastMessage;
  std::string lastErrorSince;
};

enum class CommandResult { Done, NoSuchHead, BadValue };

struct CStationEvent {
  enum class Kind { Head, Unit };
  Kind kind = Kind::Head;
  CHeadView head;    // Kind::Head: the head's new state
  CUnitRecord unit;  // Kind::Unit: a unit began (no result yet) or ended (with its result)
};

// One event on its way to the sinks. The publisher makes one per event and hands the same one to
// every sink, one after another on its own thread. `text` is the event as a watcher's stream
// carries it: the first sink that needs it writes it here, the sinks after it share it, so an
// event is turned into text once however many watchers there are. Sinks that share it make the
// same text of the same event (the web server's streams all do).
struct CEventShare {
  std::shared_ptr<const std::string> text;
};

class IStationView {
 public:
  using EventSink = std::function<void(const CStationEvent&, CEventShare&)>;

  virtual ~IStationView() = default;

  virtual std::vector<CHeadView> Heads() = 0;
  // Up to limit (1..1000) units, newest first, older than the unit whose id is beforeId (empty:
  // from the newest); result, when not empty, keeps only units with that result. False when
  // beforeId names no unit.
  virtual bool Units(int limit, const std::string& beforeId, const std::string& result,
                     std::vector<CUnitRecord>& units) = 0;
  virtual CStationTotals Totals(int hours) = 0;
  virtual CKitView Kit() = 0;
  // The station's name as its records carry it (the host's name).
  virtual std::string StationName() = 0;
  // True while every head's thread is alive.
  virtual bool Healthy() = 0;
  // The factory link's state; absent when the station has none.
  virtual std::optional<CFactoryView> Factory() { return std::nullopt; }

  // A pause takes effect between units: a head waiting for a display pauses at once, a head
  // flashing one pauses after it.
  virtual CommandResult Pause(int head) = 0;
  virtual CommandResult Resume(int head) = 0;
  // The serial number the head's next unit carries: 1 to 64 printable characters (no control
  // characters); BadValue otherwise. An empty serial clears it.
  virtual CommandResult SetSerial(int head, const std::string& serial) = 0;

  // Every head and unit event from now on goes to sink until Unsubscribe (and, at most, the one
  // being published as it returns); returns its id. A head's events reach a sink in the order
  // the head published them.
  virtual int Subscribe(EventSink sink) = 0;
  virtual void Unsubscribe(int id) = 0;
};
