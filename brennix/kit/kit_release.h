// Kits released to lines through the factory database: the desk that made a kit releases it to
// a line (its kit file and signature become a row of kit_releases, append-only, factory schema
// step 4) and every station of that line hears of it (NOTIFY brennix_kit_release with the line,
// and a poll as the fallback) and keeps the last release it found good in its state folder, so
// a restart during an outage of the factory still runs it. A rollback is the older kit released
// again: a new row, the line's newest.
//
// Who checks what: the caller checks a kit before releasing it and again before running it
// (ReadKitFile or ReadKitBytes, and its signature with the line's trusted keys, minisign.h);
// ReleaseKit only refuses bytes that are no kit file, and takes the version and the SHA-256 from
// the kit's own manifest. POSIX (native and bench flavours).
//
// Threads: the free functions run on the caller's thread with the caller's connection (one
// thread at a time, as CPgDb). CKitReleaseWatcher has a thread and a connection of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CPgDb;

// The channel ReleaseKit notifies, with the line as the payload, and a watcher listens on.
extern const char* const kKitReleaseChannel;
// The largest kit file a release carries. The bytes travel as bytea's hex text, twice their
// size, and PostgreSQL takes no value over 1 GB; the largest kit ReadKitFile takes (512 MiB of
// files and their tar headers) would be just over.
constexpr uint64_t kKitReleaseMaxBytes = uint64_t{500} << 20;

// One release: a kit file for a line.
struct CKitRelease {
  int64_t id = 0;          // the factory's (kit_releases.id); ReleaseKit ignores it
  std::string line;        // the production line it is released to; never empty
  std::string version;     // the manifest's; ReleaseKit ignores the caller's
  std::string sha256;      // the kit's SHA-256 (of its manifest); ReleaseKit ignores the caller's
  std::string kit;         // the kit file's bytes (.brxkit)
  std::optional<std::string> signature;  // its .minisig text; absent for an unsigned kit
  std::string releasedBy;  // who released it (a person's name or login)
  std::string host;        // the machine it was released from
  std::string releasedAt;  // ISO 8601 UTC to the ms, by the factory's clock; ReleaseKit ignores it
};

// A release as ListReleases shows it: everything but the bytes.
struct CKitReleaseRow {
  int64_t id = 0;
  std::string line;
  std::string version;
  std::string sha256;
  bool hasSignature = false;
  int64_t bytes = 0;  // the kit file's size
  std::string releasedBy;
  std::string host;
  std::string releasedAt;
};

// Releases r.kit to r.line: one transaction that inserts the row and notifies
// kKitReleaseChannel with the line (pg_notify, the line a bound parameter), so stations hear it
// only once it is committed. id: the new row's. The version and SHA-256 stored are those of the
// kit's manifest, read from r.kit (ReadKitBytes). False with why, and nothing stored, when the
// line is empty or not UTF-8 text, the bytes are no kit file (why says what ReadKitBytes found)
// or over kKitReleaseMaxBytes, the signature is given but empty or not UTF-8 text, or the
// database refused.
bool ReleaseKit(CPgDb& db, const CKitRelease& r, int64_t& id, std::string& why);

// The releases of line (empty: of every line), newest first, without their bytes. False with
// why when the database refused.
bool ListReleases(CPgDb& db, const std::string& line, std::vector<CKitReleaseRow>& rows,
                  std::string& why);

// The id of line's newest release; 0 when the line has none. False with why.
bool NewestReleaseId(CPgDb& db, const std::string& line, int64_t& id, std::string& why);

// Line's newest release with its bytes and signature; absent when the line has none. False with
// why.
bool NewestRelease(CPgDb& db, const std::string& line, std::optional<CKitRelease>& release,
                   std::string& why);

struct CKitReleaseWatcherOptions {
  std::string uri;   // the factory database (libpq URI or key=value string)
  std::string line;  // the line whose releases it watches
  // How often the newest release is asked for without a notification: the fallback when a
  // notification is lost (a connection that broke just then, a release inserted without one).
  int pollMs = 2000;
  // Pause before the next connection attempt: first, doubled after each failure up to most,
  // back to first once connected.
  int firstBackoffMs = 500;
  int mostBackoffMs = 30000;
  // The session's limits (CFactorySession): a migration of another station or an
  // administrator's lock holding the watcher, and a statement that hangs, end in a reconnect.
  int lockTimeoutMs = 5000;
  int statementTimeoutMs = 60000;
};

struct CKitReleaseWatcherStatus {
  bool connected = false;  // connected and listening
  int64_t id = 0;          // the release last handed to onRelease (0: none yet)
  std::string lastError;   // the last failure; kept after recovery (connected says if current)
};

// A station's ear for its line's releases: a thread (brx-kitwatch) with its own connection to
// the factory (CFactoryStore::Open, so the schema is brought to the program's), LISTENing on
// kKitReleaseChannel. It asks for the line's newest release when connected (the first connect
// and every reconnect), when a notification names its line, and every pollMs; whenever the
// newest release's id differs from the one it last handed over (the first found included), it
// hands the release, bytes and all, to onRelease, on its thread. A lost connection is made
// again after a backoff. What the release is worth (its kit and signature checked, whether to
// run it) is onRelease's to decide.
//
// Threads: Start, Stop and Status from any thread but onRelease (which must not call Stop).
class CKitReleaseWatcher {
 public:
  // log receives one line per event a person should read (a connection lost or made again);
  // both callbacks run on the watcher's thread.
  CKitReleaseWatcher(CKitReleaseWatcherOptions options,
                     std::function<void(const CKitRelease&)> onRelease,
                     std::function<void(const std::string&)> log = nullptr);
  ~CKitReleaseWatcher();
  CKitReleaseWatcher(const CKitReleaseWatcher&) = delete;
  CKitReleaseWatcher& operator=(const CKitReleaseWatcher&) = delete;

  // Starts the thread; the factory need not be there. False with why when the line is empty or
  // the stop pipe cannot be made.
  bool Start(std::string& why);
  // Stops the thread and waits for it, at once: a connect, a statement or a wait in flight is
  // given up (the connection closed). Waits for an onRelease under way to return.
  void Stop();
  CKitReleaseWatcherStatus Status() const;

 private:
  void Run();
  // Asks for the newest release and hands it over when its id is new. False with why when the
  // connection failed or a statement was refused.
  bool Check(CPgDb& db, std::string& why);
  // Waits ms, or until Stop. False once stopping.
  bool Pause(int ms);
  void Log(const std::string& line);
  void Failed(const std::string& why);

  const CKitReleaseWatcherOptions m_options;
  const std::function<void(const CKitRelease&)> m_onRelease;
  const std::function<void(const std::string&)> m_log;
  std::thread m_thread;
  // Written by Stop, never read: its read end, readable from then on, ends every wait of the
  // thread (the connection's through CPgDb::SetStop, and its own poll()). Made by Start, closed
  // once the thread is gone.
  int m_stopPipe[2] = {-1, -1};
  // Guards m_status, which the thread writes and Status reads.
  mutable std::mutex m_lock;
  CKitReleaseWatcherStatus m_status;
};

// The last good release in a station's state folder, so a restart during an outage of the
// factory runs it: kit-release-<id>.brxkit, kit-release-<id>.brxkit.minisig (signed kits only)
// and kit-release.json ({"id", "line", "version", "sha256", "signed", "released_by", "host",
// "released_at"}), each 0600, written under a temporary name, synced and renamed into place.
// The JSON goes last and names the id, so a crash part way leaves the previous release whole;
// the files of other ids are then removed. folder is made (0700) when missing. The caller saves
// a release once it has found it good (its kit and signature checked). False with why (naming
// the file and the system call's error).
bool SaveReleaseCache(const std::string& folder, const CKitRelease& release, std::string& why);

// The release SaveReleaseCache kept in folder, bytes and signature read back; absent when none
// was kept. The kit must read as a kit file whose SHA-256 is the JSON's. False with why when the
// files cannot be read or do not agree (a damaged cache); the caller checks the signature again
// before it runs the kit.
bool LoadReleaseCache(const std::string& folder, std::optional<CKitRelease>& release,
                      std::string& why);
