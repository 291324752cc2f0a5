// The station's one records writer: a thread (brx-writer) that owns the SQLite writer
// connection (CUnitStore) and applies the changes the heads (and the factory link) hand it, in
// the order they were handed, in short BEGIN IMMEDIATE transactions that batch what is queued.
// The heads never wait on the disk or on a lock another process holds: handing a change is a
// push onto a queue. A write the file refuses (busy, full, an I/O error) is retried with backoff
// and never dropped; a change the file can never take (a unit closed already) is said, as one
// JSON line, and passed over so the changes behind it go on.
//
// While writes stay refused for longer than kRecordsRefusedMs the writer says so (the station
// pauses its heads and tells why); it says so again when a write gets through. At Stop it
// drains its queue, retrying for up to kRecordsDrainMs; every unit still unwritten then is
// written as one JSON line to its line sink (stderr in the station: the service's journal).
//
// Threads: Begin, End, MarkForwarded, SetAside, Draw, Reserve, Refused and Queued from any
// thread; the
// listeners are called on the writer's thread (after the change commits) and must not call
// back into the writer's Stop. Start and Stop on the owner's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brennix/records/unit_store.h"

// How long writes may stay refused before the heads pause.
constexpr int kRecordsRefusedMs = 5000;
// How long Stop goes on retrying what is queued.
constexpr int kRecordsDrainMs = 10000;

struct CUnitWriterOptions {
  int refusedMs = kRecordsRefusedMs;
  int drainMs = kRecordsDrainMs;
  // One attempt's wait for another connection's lock (SQLite's busy wait): short, so the writer
  // goes round its own backoff and notices a refusal long before SQLite would give up.
  int busyWaitMs = 250;
  int firstRetryMs = 50;
  int longestRetryMs = 1000;
  int batch = 64;  // changes per transaction at most
};

class CUnitWriter {
 public:
  // A change committed: the unit as the records hold it (seq set; closed when result is set).
  using UnitListener = std::function<void(const CUnitRecord& unit)>;
  // Writes refused for longer than refusedMs (refused, with why) or through again (not refused).
  using RefusalListener = std::function<void(bool refused, const std::string& why)>;
  // A forwarded mark or a set-aside committed (ok) or could never be written (not ok, why).
  using Done = std::function<void(bool ok, const std::string& why)>;
  // A draw or a reserve change committed (ok, with the values that entered the reserve) or could
  // never be written (not ok, no values, why).
  using ValuesDone =
      std::function<void(bool ok, std::vector<uint64_t> values, std::string why)>;

  // store: opened (Open) and used by nobody else while the writer runs. lines: where the lines
  // of changes that cannot be written go (one line each, without its end); the station's is
  // stderr.
  CUnitWriter(CUnitStore& store, std::function<void(const std::string& line)> lines,
              CUnitWriterOptions options = CUnitWriterOptions());
  ~CUnitWriter();
  CUnitWriter(const CUnitWriter&) = delete;
  CUnitWriter& operator=(const CUnitWriter&) = delete;

  // Set before Start. onUnit hears every unit change that committed, in commit order;
  // onRefusal the refusals; onProblem every failed attempt's words (the owner says each kind
  // once).
  void SetUnitListener(UnitListener onUnit) { m_onUnit = std::move(onUnit); }
  void SetRefusalListener(RefusalListener onRefusal) { m_onRefusal = std::move(onRefusal); }
  void SetProblemListener(std::function<void(const std::string& why)> onProblem) {
    m_onProblem = std::move(onProblem);
  }

  // Starts the thread. False with why (the store is not open).
  bool Start(std::string& why);
  // Drains what is queued (retrying for up to drainMs), writes what is left to the line sink,
  // and ends the thread. Idempotent. Changes handed after Stop go to the line sink at once.
  void Stop();

  // A unit began: its id and started are set by the caller (NewUuid, UtcNowIso8601); the writer
  // sets its seq. done, when given, hears it after the commit (after the unit listener).
  void Begin(const CUnitRecord& unit, UnitListener done = nullptr);
  // The unit handed to Begin (the same id) ends, with its figures, result and items.
  void End(const CUnitRecord& unit, UnitListener done = nullptr);
  // The factory link's: these units reached the factory; and this one the factory refused.
  void MarkForwarded(std::vector<int64_t> seqs, Done done = nullptr);
  void SetAside(int64_t seq, std::string reason, Done done = nullptr);
  // Pools (pool_store.h). Draw: up to n values of the file's own pool into the reserve
  // (DrawLocal; none when the pool is used up). Reserve: values leased from the factory enter
  // the reserve (AddToReserve); done hears those newly added. Applied in order with the units,
  // done called on the writer's thread after the commit.
  void Draw(std::string pool, int64_t n, ValuesDone done);
  void Reserve(std::string pool, std::vector<uint64_t> values, ValuesDone done);

  // True (with why) while writes have stayed refused for longer than refusedMs.
  bool Refused(std::string* why = nullptr) const;
  // Changes handed and not yet committed (or given up).
  size_t Queued() const;

 private:
  struct CChange {
    enum class Kind { Begin, End, Forwarded, SetAside, Draw, Reserve };
    Kind kind = Kind::Begin;
    CUnitRecord unit;            // Begin, End
    std::vector<int64_t> seqs;   // Forwarded; SetAside's one seq
    std::string reason;          // SetAside; the pool of Draw and Reserve
    int64_t count = 0;           // Draw
    std::vector<uint64_t> values;  // Reserve: handed; both: those that entered once committed
    std::vector<uint64_t> entered;
    UnitListener unitDone;
    Done done;
    ValuesDone valuesDone;
  };
  enum class Outcome { Committed, Busy, Refused };

  void Push(CChange change);
  void Run();
  // Applies the batch's first `count` changes in one transaction. Committed; Busy (nothing
  // written, try again); Refused at `failed` (the change there can never be written).
  Outcome Apply(std::vector<CChange>& batch, size_t count, size_t& failed, std::string& why);
  // One change inside Apply's transaction; on failure, whether it may pass later.
  bool ApplyOne(CChange& change, std::string& why, bool& mayPassLater);
  void GiveUp(const CChange& change, const std::string& why);
  void SetRefused(bool refused, const std::string& why);

  CUnitStore& m_store;
  const std::function<void(const std::string&)> m_lines;
  const CUnitWriterOptions m_options;
  UnitListener m_onUnit;
  RefusalListener m_onRefusal;
  std::function<void(const std::string&)> m_onProblem;

  // The writer's thread only: the seq of each unit begun and not yet closed, by id.
  std::map<std::string, int64_t> m_openSeqs;

  mutable std::mutex m_lock;  // never held over SQL or a listener
  std::condition_variable m_wake;
  std::deque<CChange> m_queue;
  size_t m_inFlight = 0;  // taken off the queue, not yet committed or given up
  bool m_stopping = false;
  bool m_stopped = false;
  bool m_refused = false;
  std::string m_refusedWhy;
  std::thread m_thread;
};
