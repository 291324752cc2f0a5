#include "brennix/records/factory_link.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "brennix/production/iso_time.h"
#include "brennix/records/factory_pools.h"
#include "brennix/records/factory_store.h"

namespace {

// "2026-12-17T11:43:00.123Z" as a point in time; absent when the text is no such time.
std::optional<std::chrono::system_clock::time_point> ParseIso(const std::string& iso) {
  const std::optional<CUtcMs> at = ParseIsoTime(iso, IsoZones::kUtc);
  if (!at) return std::nullopt;
  return *at;
}

std::string Seconds(std::chrono::milliseconds pause) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(pause.count()) / 1000.0);
  return text;
}

}  // namespace

CFactoryLink::CFactoryLink(CFactoryLinkOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)) {}

CFactoryLink::~CFactoryLink() { Stop(); }

bool CFactoryLink::Start(std::string& why) {
  if (m_thread.joinable()) return true;
  if (!m_outbox.OpenForOutbox(m_options.storePath, why)) return false;
  if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = "the factory link cannot make its stop pipe (pipe2: " +
          std::string(std::strerror(errno)) + ")";
    m_outbox.Db().Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = false;
    m_status = CFactoryLinkStatus();
  }
  m_thread = std::thread([this]() { Run(); });
  return true;
}

void CFactoryLink::Notify() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_notified = true;
  }
  m_wake.notify_all();
}

void CFactoryLink::WakeForLease() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_leaseWanted = true;
    m_notified = true;
  }
  m_wake.notify_all();
}

bool CFactoryLink::Lease(CFactoryStore& factory, bool reconcile, std::string& why) {
  if (m_options.pools.empty() || !m_options.reserveFree || !m_options.onLeased) return true;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A head found a reserve low: a pool that had run out may have had a range added since.
    if (m_leaseWanted) m_leaseNotBefore.clear();
    m_leaseWanted = false;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& pool : m_options.pools) {
    std::vector<uint64_t> values;
    // A refusal of this pool's own (a pool the factory lacks: no SQLSTATE on a live connection;
    // a value the factory's tables refuse: classes 22, 23) is the pool's problem, said in the
    // status; anything else is the connection's, and the caller waits as for a batch.
    auto refused = [&](const std::string& text) {
      const CFactoryFault fault = FactoryFaultOf(factory.LastState(), factory.Connected());
      const bool pools = factory.Connected() &&
                         (factory.LastState().empty() || fault == CFactoryFault::Unit);
      if (!pools) {
        why = text;
        return false;
      }
      m_leaseProblems[pool] = text;
      m_leaseNotBefore[pool] = now + m_options.leaseRetry;
      return true;
    };
    if (reconcile) {
      std::string text;
      if (!FactoryLeased(factory.Db(), m_options.station, pool, values, text)) {
        if (!refused("pool " + pool + ": " + text)) return false;
        continue;
      }
      if (!values.empty()) {
        Log("the factory holds " + std::to_string(values.size()) + " value(s) of pool " + pool +
            " leased to this station: into its reserve");
        m_options.onLeased(pool, std::move(values));
      }
    }
    const auto notBefore = m_leaseNotBefore.find(pool);
    if (notBefore != m_leaseNotBefore.end() && now < notBefore->second) continue;
    if (m_options.reserveFree(pool) > m_options.leaseSize / 2) continue;
    std::string text;
    if (!FactoryLease(factory.Db(), m_options.station, pool, m_options.leaseSize, values, text)) {
      if (!refused(text)) return false;
      continue;
    }
    if (values.empty()) {
      m_leaseProblems[pool] = "pool " + pool + " has no free values in the factory";
      m_leaseNotBefore[pool] = now + m_options.leaseRetry;
      continue;
    }
    m_leaseProblems.erase(pool);
    m_leaseNotBefore.erase(pool);
    m_options.onLeased(pool, std::move(values));
  }
  std::string problems;
  for (const auto& [pool, text] : m_leaseProblems) {
    problems += (problems.empty() ? "" : "; ") + text;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_status.leaseProblem = problems;
  return true;
}

void CFactoryLink::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  // A connect or a statement waiting on a silent server or on a lock would wait for its
  // time-out; the pipe ends the wait at once.
  if (m_stopPipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(m_stopPipe[1], &byte, 1);
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  for (int& fd : m_stopPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  m_outbox.Db().Close();
}

CFactoryLinkStatus CFactoryLink::Status() const {
  std::lock_guard<std::mutex> guard(m_lock);
  CFactoryLinkStatus status = m_status;
  if (status.waiting > 0 && m_oldestSince) {
    const std::chrono::duration<double> age = std::chrono::system_clock::now() - *m_oldestSince;
    status.oldestWaitingSeconds = std::max(0.0, age.count());
  }
  return status;
}

bool CFactoryLink::WaitUntil(std::chrono::steady_clock::time_point deadline, bool wakeOnNotify) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_wake.wait_until(guard, deadline,
                    [&]() { return m_stop || (wakeOnNotify && m_notified); });
  if (wakeOnNotify) m_notified = false;
  return !m_stop;
}

void CFactoryLink::Log(const std::string& line) {
  if (m_log) m_log(line);
}

void CFactoryLink::Run() {
  pthread_setname_np(pthread_self(), "brx-factory");
  CFactoryStore factory;
  CFactorySession session;
  session.lockTimeoutMs = static_cast<int>(m_options.lockTimeout.count());
  session.statementTimeoutMs = static_cast<int>(m_options.statementTimeout.count());
  session.stopFd = m_stopPipe[0];
  factory.SetSession(session);
  bool open = false;
  bool reconcile = false;  // a connection made: the first lease turn hands over what is leased
  std::chrono::milliseconds backoff = m_options.firstBackoff;

  // The outbox's counts for Status, read on this thread's own connection.
  auto publish = [&]() {
    const int64_t waiting = m_outbox.WaitingCount();
    const int64_t setAside = m_outbox.SetAsideCount();
    const std::optional<std::string> since = m_outbox.OldestWaitingSince();
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.connected = open;
    m_status.waiting = waiting;
    m_status.setAside = setAside;
    m_oldestSince = since ? ParseIso(*since) : std::nullopt;
  };
  // A failure for Status, with the server's words when it spoke.
  auto failed = [&](const std::string& why) {
    const std::string state = factory.LastState();
    const std::string message = state.empty() ? why : factory.LastMessage();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_status.lastErrorSince.empty() || m_status.lastState != state ||
        m_status.lastMessage != message) {
      m_status.lastErrorSince = UtcNowIso8601();
    }
    m_status.lastError = why;
    m_status.lastState = state;
    m_status.lastMessage = message;
  };
  auto drop = [&]() {
    factory.Close();
    open = false;
  };
  // The pause before the next attempt, with the counts kept fresh for Status while units pile
  // up; false once stopping.
  auto pause = [&]() {
    const auto deadline = std::chrono::steady_clock::now() + backoff;
    backoff = std::min(backoff * 2, m_options.mostBackoff);
    bool going = true;
    while (going && std::chrono::steady_clock::now() < deadline) {
      going = WaitUntil(std::min(deadline, std::chrono::steady_clock::now() + m_options.idle),
                        true);
      if (going) publish();
    }
    return going;
  };
  // Sent units wait no more. Should the outbox refuse the mark, they are sent again at the next
  // turn, which the factory's keys make harmless.
  auto markSent = [&](const std::vector<int64_t>& seqs) {
    std::string why;
    const bool marked = m_options.markForwarded ? m_options.markForwarded(seqs, why)
                                                : m_outbox.MarkForwarded(seqs, why);
    if (!marked) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status.lastError = "the unit records refused to mark units sent: " + why;
      }
      Log("the unit records refused to mark " + std::to_string(seqs.size()) +
          " unit(s) sent to the factory database (they will be sent again): " + why);
      return false;
    }
    backoff = m_options.firstBackoff;
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.sent += static_cast<int64_t>(seqs.size());
    m_status.lastErrorSince.clear();
    return true;
  };
  // Units the factory did not take for a reason not of their data: they wait. The connection
  // goes either way: a new session takes the database's settings afresh (a database made
  // read-only and back, a role's defaults), and a lost one must be made anew.
  auto wait = [&](CFactoryFault fault, const std::string& why) {
    failed(why);
    if (fault == CFactoryFault::Lost) {
      Log("the connection to the factory database is lost (units wait in the outbox): " + why);
      drop();
      return;
    }
    Log("the factory database did not take the units (they wait in the outbox): " + why +
        "; trying again in " + Seconds(backoff));
    drop();
    pause();
  };
  // The factory refused this unit's data: it waits no more, kept with the server's words.
  // False when the outbox refused to set it aside (the link then pauses and tries again).
  auto setAside = [&](const CUnitRecord& unit, const std::string& why) {
    std::string markWhy;
    const bool kept = m_options.setAside ? m_options.setAside(unit.seq, why, markWhy)
                                         : m_outbox.SetAside(unit.seq, why, markWhy);
    if (!kept) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status.lastError = "the unit records refused to set a unit aside: " + markWhy;
      }
      Log("unit " + unit.id + " (seq " + std::to_string(unit.seq) +
          "), refused by the factory database (" + why +
          "), could not be set aside in the unit records: " + markWhy);
      WaitUntil(std::chrono::steady_clock::now() + m_options.idle, false);
      return false;
    }
    failed(why);
    Log("unit " + unit.id + " (seq " + std::to_string(unit.seq) +
        ") is set aside in the outbox: the factory database refused its data: " + why);
    return true;
  };

  while (true) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) break;
    }
    if (!open) {
      publish();
      std::string why;
      if (!factory.Open(m_options.uri, why)) {
        failed(why);
        if (factory.Db().Stopped()) break;
        Log(why + "; trying again in " + Seconds(backoff));
        pause();
        continue;
      }
      open = true;
      reconcile = true;
      Log("connected to the factory database");
    }
    {
      // Between batches: values leased before a crash or a lost commit reach the reserve (at
      // each connect, first), then a block for each low reserve.
      std::string why;
      if (!Lease(factory, reconcile, why)) {
        wait(FactoryFaultOf(factory.LastState(), factory.Connected()), why);
        continue;
      }
      reconcile = false;
    }

    const std::vector<CUnitRecord> units = m_outbox.WaitingUnits(m_options.batch);
    publish();
    if (units.empty()) {
      backoff = m_options.firstBackoff;
      WaitUntil(std::chrono::steady_clock::now() + m_options.idle, true);
      continue;
    }
    std::string why;
    std::vector<int64_t> seqs;
    for (const CUnitRecord& unit : units) seqs.push_back(unit.seq);
    if (factory.InsertUnits(units, why)) {
      if (!markSent(seqs)) WaitUntil(std::chrono::steady_clock::now() + m_options.idle, false);
      continue;
    }
    const CFactoryFault fault = FactoryFaultOf(factory.LastState(), factory.Connected());
    if (fault != CFactoryFault::Unit) {
      wait(fault, why);
      continue;
    }
    // The data of one unit of the batch, or more: each alone then, in order, to find which. A
    // unit refused alone for its data is set aside, so it never holds the line; any other
    // failure on the way leaves the rest waiting.
    for (const CUnitRecord& unit : units) {
      if (factory.InsertUnit(unit, why)) {
        if (!markSent({unit.seq})) break;
        continue;
      }
      const CFactoryFault alone = FactoryFaultOf(factory.LastState(), factory.Connected());
      if (alone != CFactoryFault::Unit) {
        wait(alone, why);
        break;
      }
      if (!setAside(unit, why)) break;
    }
  }
  drop();
  publish();
}
