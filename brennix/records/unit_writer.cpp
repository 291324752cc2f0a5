/*
 * Queues record changes from any thread and applies them on one writer thread in the order they
 * were handed. Begin, End, MarkForwarded, SetAside, Draw and Reserve each wrap their arguments in
 * a CChange for Push. Run takes up to options.batch of them, and Apply puts the first count in one
 * BEGIN IMMEDIATE transaction through ApplyOne; listeners hear a change only after COMMIT. A busy
 * outcome retries the same batch with doubling backoff, while a change that can never pass is
 * isolated and handed to GiveUp, which writes a JSON line and fails its callbacks. m_openSeqs is
 * touched only on the writer thread and is restored whenever a transaction rolls back.
 */
#include "brennix/records/unit_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "brennix/records/pool_store.h"
#include "brennix/records/utf8_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether a failed write may get through later: another connection's lock, a full or failing
// disk, a file that cannot be opened for the moment. Anything else (a constraint, a unit that
// is not open) is the change's own and fails the same way every time.
bool MayPassLater(int code) {
  // Extended result codes keep the primary code in their low byte, so masking maps, for example,
  // SQLITE_IOERR_WRITE to SQLITE_IOERR before the switch.
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_NOLFS:
    case SQLITE_PERM:
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
      return true;
    default:
      return false;
  }
}

// Optional fields start as null and are overwritten only when set, so every line carries the same
// keys in the same order, and an unset serial, end, exit code or result shows as null.
nlohmann::ordered_json UnitJson(const CUnitRecord& unit) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const CUnitItem& item : unit.items) {
    items.push_back({{"file", item.file},
                     {"bytes", item.bytes},
                     {"retries", item.retries},
                     {"exit_code", item.exitCode},
                     {"target_line", item.targetLine}});
  }
  nlohmann::ordered_json json = {{"id", unit.id},
                                 {"station", unit.station},
                                 {"head", unit.head},
                                 {"port", unit.port},
                                 {"kit", unit.kit},
                                 {"kit_sha256", unit.kitSha256},
                                 {"mode", unit.mode},
                                 {"serial", nullptr},
                                 {"started", unit.started},
                                 {"ended", nullptr},
                                 {"seconds", unit.seconds},
                                 {"bytes", unit.bytes},
                                 {"exit_code", nullptr},
                                 {"result", nullptr},
                                 {"message", unit.message},
                                 {"items", items},
                                 {"data", unit.data},
                                 {"values", unit.values}};
  if (unit.serial) json["serial"] = *unit.serial;
  if (unit.ended) json["ended"] = *unit.ended;
  if (unit.exitCode) json["exit_code"] = *unit.exitCode;
  if (unit.result) json["result"] = *unit.result;
  return json;
}

}  // namespace

CUnitWriter::CUnitWriter(CUnitStore& store, std::function<void(const std::string&)> lines,
                         CUnitWriterOptions options)
    : m_store(store), m_lines(std::move(lines)), m_options(options) {}

CUnitWriter::~CUnitWriter() { Stop(); }

// The busy timeout is set on the store's connection before the thread starts, so each lock wait
// inside Apply lasts at most busyWaitMs and control returns to Run's own backoff.
bool CUnitWriter::Start(std::string& why) {
  if (!m_store.Db().IsOpen()) {
    why = "the records writer has no open records";
    return false;
  }
  sqlite3_busy_timeout(m_store.Db().Handle(), m_options.busyWaitMs);
  m_thread = std::thread([this] { Run(); });
  return true;
}

// The first call marks stopping and wakes Run, which drains until the queue is empty or drainMs
// passes; a later call finds stopping set and no joinable thread, and only sets m_stopped. Changes
// pushed before m_stopped is set still queue.
void CUnitWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping && !m_thread.joinable()) {
      m_stopped = true;
      return;
    }
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::deque<CChange> left;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
    left.swap(m_queue);  // a writer never started: what was handed to it
  }
  // GiveUp runs after the lock is released because it calls the problem listener, the line sink
  // and the change's callbacks.
  for (const CChange& change : left) GiveUp(change, "the records writer was not running");
}

void CUnitWriter::Begin(const CUnitRecord& unit, UnitListener done) {
  CChange change;
  change.kind = CChange::Kind::Begin;
  change.unit = unit;
  change.unitDone = std::move(done);
  Push(std::move(change));
}

void CUnitWriter::End(const CUnitRecord& unit, UnitListener done) {
  CChange change;
  change.kind = CChange::Kind::End;
  change.unit = unit;
  change.unitDone = std::move(done);
  Push(std::move(change));
}

void CUnitWriter::MarkForwarded(std::vector<int64_t> seqs, Done done) {
  CChange change;
  change.kind = CChange::Kind::Forwarded;
  change.seqs = std::move(seqs);
  change.done = std::move(done);
  Push(std::move(change));
}

void CUnitWriter::SetAside(int64_t seq, std::string reason, Done done) {
  CChange change;
  change.kind = CChange::Kind::SetAside;
  change.seqs = {seq};
  change.reason = std::move(reason);
  change.done = std::move(done);
  Push(std::move(change));
}

void CUnitWriter::Draw(std::string pool, int64_t n, ValuesDone done) {
  CChange change;
  change.kind = CChange::Kind::Draw;
  change.reason = std::move(pool);
  change.count = n;
  change.valuesDone = std::move(done);
  Push(std::move(change));
}

void CUnitWriter::Reserve(std::string pool, std::vector<uint64_t> values, ValuesDone done) {
  CChange change;
  change.kind = CChange::Kind::Reserve;
  change.reason = std::move(pool);
  change.values = std::move(values);
  change.valuesDone = std::move(done);
  Push(std::move(change));
}

bool CUnitWriter::Refused(std::string* why) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (why) *why = m_refusedWhy;
  return m_refused;
}

// Counting m_inFlight keeps a change visible from Push until Run commits it or gives it up, even
// while it sits in Run's local batch.
size_t CUnitWriter::Queued() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queue.size() + m_inFlight;
}

// Once m_stopped is set, the change is given up on the caller's own thread, so its callback runs
// there rather than on the writer thread.
void CUnitWriter::Push(CChange change) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_stopped) {
      m_queue.push_back(std::move(change));
      m_wake.notify_one();
      return;
    }
  }
  GiveUp(change, "the records writer has stopped");
}

void CUnitWriter::Run() {
  pthread_setname_np(pthread_self(), "brx-writer");
  std::vector<CChange> batch;  // the queue's front, taken and not yet committed
  size_t limit = 0;            // after a change that can never be written: those before it
  int retryMs = m_options.firstRetryMs;
  std::optional<Clock::time_point> refusedSince;
  std::optional<Clock::time_point> drainUntil;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      // The wait is skipped while an uncommitted batch remains, so a partial commit or a refused
      // change goes straight to the next attempt.
      if (batch.empty()) m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping && !drainUntil) {
        drainUntil = Clock::now() + std::chrono::milliseconds(m_options.drainMs);
      }
      while (batch.size() < static_cast<size_t>(m_options.batch) && !m_queue.empty()) {
        batch.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
      }
      m_inFlight = batch.size();
      if (batch.empty()) break;  // stopping, and everything written
    }
    // Example: a batch of 10 refused at index 3 sets limit to 3. This round applies changes 0 to
    // 2; once they commit, limit returns to 0, and the next round meets the bad change at index 0
    // and gives it up alone.
    const size_t count = limit > 0 ? std::min(limit, batch.size()) : batch.size();
    size_t failed = 0;
    std::string why;
    const Outcome outcome = Apply(batch, count, failed, why);
    if (outcome == Outcome::Committed) {
      limit = 0;
      retryMs = m_options.firstRetryMs;
      refusedSince.reset();
      SetRefused(false, std::string());
      // Only the first count changes committed, and they are reported in handing order; a unit
      // change calls m_onUnit before its own unitDone.
      for (size_t i = 0; i < count; ++i) {
        CChange& change = batch[i];
        if (change.kind == CChange::Kind::Begin || change.kind == CChange::Kind::End) {
          if (m_onUnit) m_onUnit(change.unit);
          if (change.unitDone) change.unitDone(change.unit);
        } else if (change.valuesDone) {
          change.valuesDone(true, std::move(change.entered), std::string());
        } else if (change.done) {
          change.done(true, std::string());
        }
      }
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
      std::lock_guard<std::mutex> guard(m_lock);
      m_inFlight = batch.size();
      continue;
    }
    if (outcome == Outcome::Refused) {
      // The changes before index failed raised no error and were rolled back only because of the
      // failing one.
      if (failed > 0) {
        limit = failed;  // write those before it, then meet it alone
        continue;
      }
      limit = 0;
      // With failed at zero the front itself is the change that can never pass, so only it is
      // dropped and the rest stay in the batch.
      GiveUp(batch.front(), why);
      batch.erase(batch.begin());
      std::lock_guard<std::mutex> guard(m_lock);
      m_inFlight = batch.size();
      continue;
    }
    // Busy: nothing was written; the same changes go again after a while.
    if (m_onProblem) m_onProblem(why);
    // refusedSince marks the first busy round since the last commit. With refusedMs at 5000, the
    // first busy round at least five seconds later announces the refusal, and SetRefused keeps
    // later repeats silent.
    const Clock::time_point now = Clock::now();
    if (!refusedSince) refusedSince = now;
    if (now - *refusedSince >= std::chrono::milliseconds(m_options.refusedMs)) {
      SetRefused(true, why);
    }
    if (drainUntil && now >= *drainUntil) {
      // What is left in its order: the batch (the queue's front), then the queue.
      std::vector<CChange> left = std::move(batch);
      batch.clear();
      {
        std::lock_guard<std::mutex> guard(m_lock);
        for (CChange& change : m_queue) left.push_back(std::move(change));
        m_queue.clear();
        m_inFlight = 0;
      }
      // A unit whose end is left too is said once, closed, rather than twice.
      std::set<std::string> ended;
      for (const CChange& change : left) {
        if (change.kind == CChange::Kind::End) ended.insert(change.unit.id);
      }
      for (const CChange& change : left) {
        if (change.kind == CChange::Kind::Begin && ended.count(change.unit.id)) continue;
        GiveUp(change, "still refused when the station stopped: " + why);
      }
      break;
    }
    // wait_for returns early on a notify, so a new Push or Stop cuts the backoff short. retryMs
    // grows until a commit: 50, 100, 200, 400, 800, then 1000 ms with the defaults.
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait_for(lock, std::chrono::milliseconds(retryMs));
    retryMs = std::min(retryMs * 2, m_options.longestRetryMs);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_inFlight = 0;
}

// BEGIN IMMEDIATE takes the write lock at the start, so another connection's lock shows up as Busy
// before any change is applied; the rollback's own error is ignored.
CUnitWriter::Outcome CUnitWriter::Apply(std::vector<CChange>& batch, size_t count,
                                        size_t& failed, std::string& why) {
  CSqliteDb& db = m_store.Db();
  auto rollback = [&db] {
    std::string ignored;
    db.Exec("ROLLBACK", ignored);
  };
  if (!db.Exec("BEGIN IMMEDIATE", why)) {
    rollback();
    return Outcome::Busy;
  }
  // The ids' seqs as they were: a transaction rolled back takes its begins' seqs with it.
  const std::map<std::string, int64_t> openSeqs = m_openSeqs;
  for (size_t i = 0; i < count; ++i) {
    bool mayPassLater = true;
    if (!ApplyOne(batch[i], why, mayPassLater)) {
      rollback();
      // Begins applied in the rolled-back transaction added ids to m_openSeqs; restoring the copy
      // keeps the map matching what the file holds.
      m_openSeqs = openSeqs;
      // A change that may pass later turns the whole batch into Busy; only a permanent failure
      // reports its index.
      if (mayPassLater) return Outcome::Busy;
      failed = i;
      return Outcome::Refused;
    }
  }
  // A failed COMMIT counts as Busy, so every change in the batch is tried again, pool draws
  // included.
  if (!db.Exec("COMMIT", why)) {
    rollback();
    m_openSeqs = openSeqs;
    return Outcome::Busy;
  }
  return Outcome::Committed;
}

bool CUnitWriter::ApplyOne(CChange& change, std::string& why, bool& mayPassLater) {
  CSqliteDb& db = m_store.Db();
  // failedHere reads the connection's most recent extended error code, so it must run directly
  // after the failing call.
  auto failedHere = [&db, &mayPassLater] {
    mayPassLater = MayPassLater(sqlite3_extended_errcode(db.Handle()));
    return false;
  };
  switch (change.kind) {
    case CChange::Kind::Begin:
      if (!m_store.InsertUnit(change.unit, why)) return failedHere();
      m_openSeqs[change.unit.id] = change.unit.seq;
      return true;
    case CChange::Kind::End: {
      // The map is checked first. SeqOf is asked only for ids the map lacks, such as units whose
      // Begin this writer did not apply.
      const auto open = m_openSeqs.find(change.unit.id);
      if (open != m_openSeqs.end()) {
        change.unit.seq = open->second;
      } else if (const std::optional<int64_t> seq = m_store.SeqOf(change.unit.id)) {
        change.unit.seq = *seq;
      } else {
        why = "unit " + change.unit.id + " was never written to the records";
        // A unit with no seq in the map or the file fails the same way every time, so it is marked
        // as one that cannot pass later.
        mayPassLater = false;
        return false;
      }
      if (!m_store.CloseUnit(change.unit, why)) {
        // A unit that is not open (closed already) is no busy file: it fails the same way again.
        return failedHere();
      }
      m_openSeqs.erase(change.unit.id);
      return true;
    }
    case CChange::Kind::Forwarded:
      // The WHERE clause moves only rows still in state 0, so a seq already marked is left as it
      // is.
      for (const int64_t seq : change.seqs) {
        CSqliteStatement mark =
            db.Prepare("UPDATE unit_outbox SET state = 1 WHERE unit_seq = ?1 AND state = 0");
        mark.Bind(1, seq);
        if (!mark.Run()) {
          why = mark.Why();
          return failedHere();
        }
      }
      return true;
    case CChange::Kind::SetAside:
      if (!m_store.SetAside(change.seqs.front(), change.reason, why)) return failedHere();
      return true;
    // A batch rolled back and tried again draws again: what entered is only what committed.
    case CChange::Kind::Draw:
      if (!DrawLocal(db, change.reason, change.count, change.entered, why)) return failedHere();
      return true;
    case CChange::Kind::Reserve:
      if (!AddToReserve(db, change.reason, change.values, change.entered, why)) {
        return failedHere();
      }
      return true;
  }
  return true;
}

// Begin and End changes never hear unitDone when given up; they are reported only through the line
// and the problem listener.
void CUnitWriter::GiveUp(const CChange& change, const std::string& why) {
  if (m_onProblem) m_onProblem(why);
  nlohmann::ordered_json line;
  switch (change.kind) {
    case CChange::Kind::Begin:
    case CChange::Kind::End:
      line["message"] =
          "this unit could not be written to the unit records (" + why +
          "); it is kept in this line only: enter it by hand or flash the display again";
      line["unit"] = UnitJson(change.unit);
      break;
    case CChange::Kind::SetAside:
      line["message"] = "a unit the factory refused could not be set aside in the records (" +
                        why + "); it stays waiting and the factory link will meet it again";
      line["unit_seq"] = change.seqs.front();
      line["reason"] = change.reason;
      break;
    case CChange::Kind::Forwarded:
      // Units whose mark is lost are sent again and the factory keeps them once: no line.
      break;
    case CChange::Kind::Reserve:
      // Leased values that never entered the reserve stay leased to this station in the
      // factory, and the next reconnect hands them over again: said, not lost.
      line["message"] = "values leased from the factory could not enter the station's reserve (" +
                        why + "); the factory keeps them leased to this station";
      line["pool"] = change.reason;
      line["values"] = change.values;
      break;
    case CChange::Kind::Draw:
      break;  // nothing drawn: the owner hears it through done
  }
  // Forwarded and Draw leave line empty, so they write no sink line and are reported only through
  // their callbacks.
  if (!line.empty() && m_lines) {
    // Outside text (a target's words) goes out escaped: one line, never a format.
    m_lines(DumpValidJson(line));
  }
  // Each kind sets at most one of done and valuesDone, so at most one of these two runs, and a
  // give-up reports no values.
  if (change.done) change.done(false, why);
  if (change.valuesDone) change.valuesDone(false, {}, why);
}

// Example: already refused for "busy", a refused call with other words updates m_refusedWhy, so
// Refused returns the new words, but the listener is not called again. Only a change between
// refused and not refused reaches m_onRefusal, outside the lock.
void CUnitWriter::SetRefused(bool refused, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_refused == refused && (!refused || m_refusedWhy == why)) return;
    const bool changed = m_refused != refused;
    m_refused = refused;
    m_refusedWhy = refused ? why : std::string();
    if (!changed) return;  // the same refusal in other words: said once
  }
  if (m_onRefusal) m_onRefusal(refused, why);
}
