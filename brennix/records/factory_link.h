// The station's link to the factory database: a background thread (brx-factory) that sends the
// units of the station's outbox (CUnitStore's unit_outbox) to the factory's PostgreSQL, in the
// order they closed, and marks them sent. It reads the SQLite file through a connection of its
// own and, in a station, hands its marks to the one records writer (markForwarded, setAside);
// the heads never wait for it: a factory that is slow, gone or refusing leaves the units
// waiting in the outbox, never a head held.
//
// Sent twice, counted once: the factory keys units by UUID (ON CONFLICT DO NOTHING), so a
// batch whose COMMIT was never heard, or that committed just before the station died and was
// never marked, is simply sent again.
//
// Threads: Start, Notify, WakeForLease, Status and Stop may be called from any thread. The
// worker thread owns both connections; Status reads a copy the worker keeps under m_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brennix/records/unit_store.h"

class CFactoryStore;

struct CFactoryLinkOptions {
  std::string uri;        // the factory database (libpq URI or key=value string)
  std::string storePath;  // the station's unit records, opened (migrated) by the station first
  int batch = 200;        // units a transaction carries at most
  // Pause before the next connection attempt: first, doubled after each failure up to most,
  // back to first after a success.
  std::chrono::milliseconds firstBackoff{500};
  std::chrono::milliseconds mostBackoff{30000};
  // How often the outbox is looked at without a Notify (a unit closed by another process, the
  // status's counts kept fresh).
  std::chrono::milliseconds idle{1000};
  // The session's limits. A unit's insert takes milliseconds; a lock held longer than
  // lockTimeout (a migration of another station, an administrator's LOCK) or a statement that
  // runs past statementTimeout means a server in trouble: the units wait and are sent again
  // after the backoff. lockTimeout bounds the wait for the schema's advisory lock too.
  std::chrono::milliseconds lockTimeout{5000};
  std::chrono::milliseconds statementTimeout{60000};
  // Where the link's marks go (units sent, a unit set aside). Empty: through its own outbox
  // connection. A station hands them to its one records writer instead, so nothing but the
  // writer writes the file; each returns once the mark is written (true), or false with why.
  // Called on the link's thread; they may wait, never on the factory.
  std::function<bool(const std::vector<int64_t>& seqs, std::string& why)> markForwarded;
  std::function<bool(int64_t seq, const std::string& reason, std::string& why)> setAside;

  // Pools (factory_pools.h), only while connected. station: the name values are leased to (the
  // station's --name). Between unit batches and when woken (WakeForLease), the link leases
  // leaseSize values of every pool whose reserveFree (the station's free count now) is
  // leaseSize/2 or less; on each (re)connect it first hands the values the factory has leased to
  // this station (FactoryLeased) to onLeased, which takes into the reserve only those it lacks.
  // onLeased returns once the values are in the station's reserve (the writer's Reserve
  // committed and reserveFree counts them), so the link never leases twice for one low reserve;
  // it is called on the link's thread. Without reserveFree and onLeased, nothing is leased.
  std::string station;
  std::vector<std::string> pools;
  int64_t leaseSize = 100;
  std::function<int64_t(const std::string& pool)> reserveFree;
  std::function<void(const std::string& pool, std::vector<uint64_t> values)> onLeased;
  // How long a pool the factory could not give values from (run out, or missing) waits before
  // the link asks again, unless WakeForLease.
  std::chrono::milliseconds leaseRetry{10000};
};

struct CFactoryLinkStatus {
  bool connected = false;
  int64_t waiting = 0;              // units in the outbox not yet in the factory
  double oldestWaitingSeconds = 0;  // how long the first of them has waited (0: none waits)
  int64_t setAside = 0;             // units the factory refused, kept in the outbox with why
  int64_t sent = 0;                 // units this link has sent since Start
  std::string lastError;            // the last failure, empty until one happens
  // The server's words on the last failure: its SQLSTATE ("" when the server was not heard:
  // then lastMessage is libpq's or the link's) and message, and since when (ISO 8601 UTC) the
  // link has met those words without a unit sent in between.
  std::string lastState;
  std::string lastMessage;
  std::string lastErrorSince;
  // The pools the factory could not lease from, in words ("pool sn has no free values in the
  // factory"), joined by "; "; empty while every lease asked for was given.
  std::string leaseProblem;
};

class CFactoryLink {
 public:
  // log receives one line per event a person should read (a connection lost or made again, a
  // unit set aside with its reason); it is called on the worker thread.
  CFactoryLink(CFactoryLinkOptions options, std::function<void(const std::string&)> log);
  ~CFactoryLink();
  CFactoryLink(const CFactoryLink&) = delete;
  CFactoryLink& operator=(const CFactoryLink&) = delete;

  // Opens the outbox (options.storePath) and starts the thread. The factory need not be there:
  // the thread connects, and reconnects, by itself. False with why when the outbox cannot be
  // opened (nothing is started then).
  bool Start(std::string& why);
  // A unit closed: look at the outbox now rather than at the next idle turn. Never blocks on
  // the factory.
  void Notify();
  // A pool's reserve fell low (a head took values): look at the reserves now. Never blocks.
  void WakeForLease();
  // Stops the thread and waits for it, at once: a connect, a statement or a lock wait in flight
  // is given up (the connection closed; the server's side ends by the session's time-outs).
  void Stop();

  CFactoryLinkStatus Status() const;

 private:
  void Run();
  // Leases for every pool whose reserve is low (or, with reconcile, first hands over what the
  // factory holds leased to this station). Worker thread, connected. False with why when the
  // connection failed (the caller treats it as a failed batch).
  bool Lease(CFactoryStore& factory, bool reconcile, std::string& why);
  // Waits until deadline, or until Stop, or (when wakeOnNotify) a Notify. True unless stopping.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, bool wakeOnNotify);
  void Log(const std::string& line);

  const CFactoryLinkOptions m_options;
  const std::function<void(const std::string&)> m_log;
  std::thread m_thread;

  // Guards everything below; m_wake tells the worker of a Notify or a Stop.
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  bool m_notified = false;
  bool m_leaseWanted = false;
  // Written by Stop, never read: its read end, readable from then on, ends every wait of the
  // worker's libpq connection (CPgDb::SetStop). Made by Start, closed once the worker is gone.
  int m_stopPipe[2] = {-1, -1};
  // Set by the worker, read by Status.
  CFactoryLinkStatus m_status;
  std::optional<std::chrono::system_clock::time_point> m_oldestSince;
  // The worker's only: when each pool the factory could not give from may be asked again, and
  // why it could not.
  std::map<std::string, std::chrono::steady_clock::time_point> m_leaseNotBefore;
  std::map<std::string, std::string> m_leaseProblems;

  // The outbox's own connection: opened by Start, then the worker's alone.
  CUnitStore m_outbox;
};
