#include "brennix/records/factory_link.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "brennix/production/iso_time.h"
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

void CFactoryLink::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    // A statement waiting on a silent server would wait for the TCP time-out; shutting the
    // socket down ends it at once. The worker clears m_socket under this lock before it closes
    // the connection, so the descriptor is still the connection's here.
    if (m_socket >= 0) shutdown(m_socket, SHUT_RDWR);
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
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
  bool open = false;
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
  auto failed = [&](const std::string& why) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.lastError = why;
  };
  auto drop = [&]() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_socket = -1;
    }
    factory.Close();
    open = false;
  };
  // Sent units wait no more. Should the outbox refuse the mark, they are sent again at the next
  // turn, which the factory's keys make harmless.
  auto markSent = [&](const std::vector<int64_t>& seqs) {
    std::string why;
    if (!m_outbox.MarkForwarded(seqs, why)) {
      failed("the unit records refused to mark units sent: " + why);
      Log("the unit records refused to mark " + std::to_string(seqs.size()) +
          " unit(s) sent to the factory database (they will be sent again): " + why);
      return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_status.sent += static_cast<int64_t>(seqs.size());
    return true;
  };
  auto lost = [&](const std::string& why) {
    failed(why);
    Log("the connection to the factory database is lost (units wait in the outbox): " + why);
    drop();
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
        Log(why + "; trying again in " + Seconds(backoff));
        // The pause, with the counts kept fresh for Status while units pile up.
        const auto deadline = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, m_options.mostBackoff);
        bool going = true;
        while (going && std::chrono::steady_clock::now() < deadline) {
          going = WaitUntil(std::min(deadline, std::chrono::steady_clock::now() + m_options.idle),
                            true);
          if (going) publish();
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_socket = PQsocket(factory.Db().Handle());
      }
      open = true;
      backoff = m_options.firstBackoff;
      Log("connected to the factory database");
    }

    const std::vector<CUnitRecord> units = m_outbox.WaitingUnits(m_options.batch);
    publish();
    if (units.empty()) {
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
    if (!factory.Connected()) {
      lost(why);
      continue;
    }
    // The factory refused the batch for its data: one unit of it, or more. Each alone then, in
    // order; one refused alone too is set aside with the reason, so it never holds the line.
    for (const CUnitRecord& unit : units) {
      if (factory.InsertUnit(unit, why)) {
        if (!markSent({unit.seq})) break;
        continue;
      }
      if (!factory.Connected()) {
        lost(why);
        break;
      }
      std::string markWhy;
      if (!m_outbox.SetAside(unit.seq, why, markWhy)) {
        failed("the unit records refused to set a unit aside: " + markWhy);
        Log("unit " + unit.id + " (seq " + std::to_string(unit.seq) +
            "), refused by the factory database (" + why +
            "), could not be set aside in the unit records: " + markWhy);
        WaitUntil(std::chrono::steady_clock::now() + m_options.idle, false);
        break;
      }
      failed(why);
      Log("unit " + unit.id + " (seq " + std::to_string(unit.seq) +
          ") is set aside in the outbox: the factory database refused it: " + why);
    }
  }
  drop();
  publish();
}
