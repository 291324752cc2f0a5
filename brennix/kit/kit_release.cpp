/*
 * Stores kit releases as rows of a factory PostgreSQL table, reads them back, watches for new ones
 * from a thread, and keeps the last good one in a local folder. ReleaseKit inserts a row and
 * notifies in one transaction. ListReleases, NewestReleaseId and NewestRelease read rows, using
 * kRowColumns' fixed column order through RowOf. The watcher thread LISTENs on kKitReleaseChannel
 * and runs Check on each connect, each matching notification and each poll timeout; it shares
 * m_status with Status under m_lock and ends its waits on the stop pipe that Stop writes.
 * SaveReleaseCache writes the kit and signature files first and the JSON naming them last, and
 * LoadReleaseCache reads them back in the same order.
 */
#include "brennix/kit/kit_release.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "brennix/kit/kit_file.h"
#include "brennix/kit/sodium_ready.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/pg_db.h"
#include "brennix/records/utf8_text.h"

// ReleaseKit's pg_notify, the watcher's LISTEN and its check of each notification's channel all
// use this one name.
const char* const kKitReleaseChannel = "brennix_kit_release";

namespace {

using json = nlohmann::json;

// A release's columns but the bytes; the time in the station's own form whatever the session's
// time zone.
constexpr char kRowColumns[] =
    "id, line, version, kit_sha256, signature IS NOT NULL, octet_length(kit), released_by, "
    "host, to_char(released_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// Indexes follow kRowColumns' order exactly. NewestRelease appends kit and signature as columns 9
// and 10, so adding a column here shifts those too.
CKitReleaseRow RowOf(const CPgResult& result, int r) {
  CKitReleaseRow row;
  row.id = result.Int(r, 0);
  row.line = result.Text(r, 1);
  row.version = result.Text(r, 2);
  row.sha256 = result.Text(r, 3);
  // A boolean arrives in PostgreSQL's text form, "t" or "f".
  row.hasSignature = result.Text(r, 4) == "t";
  row.bytes = result.Int(r, 5);
  row.releasedBy = result.Text(r, 6);
  row.host = result.Text(r, 7);
  row.releasedAt = result.Text(r, 8);
  return row;
}

// bytea's hex input form ("\x0a1b..."), which the server reads whatever its bytea_output.
std::string ByteaHex(const std::string& bytes) {
  SodiumReady();
  // sodium_bin2hex writes a terminating NUL, so it needs 2n+1 bytes. For two bytes 0x0a 0x1b it
  // writes "0a1b" plus the NUL, pop_back drops the NUL, and the result is "\x0a1b".
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();
  return "\\x" + hex;
}

// A bytea value's text as the server sent it (hex or escape form) as bytes.
bool FromBytea(const std::string& text, std::string& bytes) {
  size_t length = 0;
  // The buffer libpq returns must go back through PQfreemem, so it is copied out first. A null
  // return is libpq's out-of-memory case.
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &length);
  if (!raw) return false;
  bytes.assign(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return true;
}

std::string SystemWords(const char* call, const std::string& what, int error) {
  // For example "open /state/kit-release.json: No such file or directory".
  return std::string(call) + " " + what + ": " + std::strerror(error);
}

// A file descriptor closed when it goes.
class CFd {
 public:
  // Copying is deleted, so exactly one object closes a descriptor. Reset closes the held
  // descriptor before taking the new one.
  explicit CFd(int fd = -1) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

constexpr char kCacheJson[] = "kit-release.json";
constexpr char kCachePrefix[] = "kit-release-";

// For id 42: "kit-release-42.brxkit" and "kit-release-42.brxkit.minisig". Both begin with
// kCachePrefix, which is what SaveReleaseCache's sweep matches.
std::string CacheKitName(int64_t id) { return kCachePrefix + std::to_string(id) + ".brxkit"; }
std::string CacheSignatureName(int64_t id) { return CacheKitName(id) + ".minisig"; }

// Writes bytes as leaf in the folder dirFd (shown as folder): under a temporary name, 0600
// whatever the umask, synced, then renamed over leaf. The folder's own sync is the caller's.
bool WriteFileAt(int dirFd, const std::string& folder, const std::string& leaf,
                 const std::string& bytes, std::string& why) {
  // For a kit the temporary name is like ".kit-release-42.brxkit.tmp". One left by a failure below
  // stays in place; it starts with "." plus the prefix, so the next SaveReleaseCache sweep removes
  // it.
  const std::string temp = "." + leaf + ".tmp";
  const std::string shown = folder + "/" + temp;
  // O_NOFOLLOW makes the open fail on a symbolic link at the temporary name instead of writing
  // through it. O_TRUNC clears what an earlier attempt wrote.
  CFd fd(openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    why = SystemWords("open", shown, errno);
    return false;
  }
  // A temporary file a crash left behind keeps its mode through O_TRUNC.
  if (fchmod(fd.Get(), 0600) != 0) {
    why = SystemWords("fchmod", shown, errno);
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes from done. A signal interruption
  // (EINTR) is retried, not reported.
  while (done < bytes.size()) {
    const ssize_t n = write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = SystemWords("write", shown, errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename. After a crash, leaf then names either the old content or
  // the complete new one, never a file whose data never reached the disk.
  if (fsync(fd.Get()) != 0) {
    why = SystemWords("fsync", shown, errno);
    return false;
  }
  if (renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) != 0) {
    why = SystemWords("rename", shown + " to " + leaf, errno);
    return false;
  }
  return true;
}

// Reads leaf of the folder dirFd whole; at most limit bytes. False with why; missing is true
// when the file is not there.
bool ReadFileAt(int dirFd, const std::string& folder, const std::string& leaf, uint64_t limit,
                std::string& bytes, std::string& why, bool* missing = nullptr) {
  const std::string shown = folder + "/" + leaf;
  // O_NOFOLLOW refuses a symbolic link here too. missing is set only for ENOENT, so other open
  // failures stay errors for the caller.
  CFd fd(openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (missing) *missing = errno == ENOENT;
    why = SystemWords("open", shown, errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    why = SystemWords("fstat", shown, errno);
    return false;
  }
  // Size and type are checked before anything is allocated, so a device or an oversized file never
  // causes a huge allocation.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    why = shown + " is no file of a kit release's size";
    return false;
  }
  bytes.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = SystemWords("read", shown, errno);
      return false;
    }
    // Zero bytes before st_size is reached means the file was truncated after fstat; the partial
    // content is refused.
    if (n == 0) {
      why = shown + " became shorter while it was read";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The folder, made 0700 when missing (make), opened for the *at calls. False with why; missing
// is true when the folder is not there.
bool OpenCacheFolder(const std::string& folder, bool make, CFd& out, std::string& why,
                     bool* missing = nullptr) {
  // EEXIST is accepted whatever the existing entry is. The O_DIRECTORY open below then refuses a
  // non-directory. The 0700 mode applies only to a folder created here.
  if (make && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = SystemWords("mkdir", folder, errno);
    return false;
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    why = SystemWords("open", folder, errno);
    return false;
  }
  out.Reset(fd);
  return true;
}

}  // namespace

bool ReleaseKit(CPgDb& db, const CKitRelease& r, int64_t& id, std::string& why) {
  // Zeroed first, so every failure leaves id 0.
  id = 0;
  if (r.line.empty()) {
    why = "a kit is released to a line: name the line";
    return false;
  }
  // ValidUtf8 returns the repaired text, so any difference means invalid input. A NUL byte could
  // not travel in a text parameter.
  if (ValidUtf8(r.line) != r.line || r.line.find('\0') != std::string::npos) {
    why = "the line's name is not UTF-8 text; stations could not match it";
    return false;
  }
  // The size is checked before ReadKitBytes parses anything. The hex form sent below doubles the
  // size, which is what kKitReleaseMaxBytes allows for.
  if (r.kit.size() > kKitReleaseMaxBytes) {
    why = "the kit file has " + std::to_string(r.kit.size()) +
          " bytes, more than a release carries (" + std::to_string(kKitReleaseMaxBytes) + ")";
    return false;
  }
  // An empty signature is refused apart from an absent one, which stores NULL and marks the kit
  // unsigned.
  if (r.signature && r.signature->empty()) {
    why = "the kit's signature is empty: give its .minisig, or none for an unsigned kit";
    return false;
  }
  // Stored as text, which would turn other bytes into U+FFFD and the signature into one that
  // never verifies.
  if (r.signature && (ValidUtf8(*r.signature) != *r.signature ||
                      r.signature->find('\0') != std::string::npos)) {
    why = "the kit's signature is not UTF-8 text, so it is no .minisig file";
    return false;
  }
  CKitContents contents;
  // ReadKitBytes supplies the version and SHA-256 stored below; the caller's r.version and
  // r.sha256 are never used.
  if (!ReadKitBytes(r.kit, "released to line " + r.line, contents, why)) return false;
  // Insert and notify share one transaction. PostgreSQL delivers a NOTIFY only at COMMIT, so a
  // station that hears it always finds the row.
  if (!db.Exec("BEGIN", why)) return false;
  CPgResult inserted;
  if (!db.Exec("INSERT INTO kit_releases(line, version, kit_sha256, kit, signature, released_by, "
               "host) VALUES($1, $2, $3, $4::bytea, $5, $6, $7) RETURNING id",
               {r.line, contents.version, contents.sha256, ByteaHex(r.kit), r.signature,
                r.releasedBy, r.host},
               why, &inserted) ||
      !db.Exec("SELECT pg_notify($1, $2)", {std::string(kKitReleaseChannel), r.line}, why) ||
      !db.Exec("COMMIT", why)) {
    // This covers a failed INSERT, a failed pg_notify and a failed COMMIT alike, so no half
    // transaction stays open on the caller's connection.
    db.RollbackQuietly();
    return false;
  }
  id = inserted.Int(0, 0);
  return true;
}

bool ListReleases(CPgDb& db, const std::string& line, std::vector<CKitReleaseRow>& rows,
                  std::string& why) {
  rows.clear();
  CPgResult result;
  // An empty line binds NULL, and "$1::text IS NULL" is then true for every row, so all lines are
  // listed.
  if (!db.Exec(std::string("SELECT ") + kRowColumns +
                   " FROM kit_releases WHERE $1::text IS NULL OR line = $1 ORDER BY id DESC",
               {line.empty() ? CPgParam() : CPgParam(line)}, why, &result)) {
    return false;
  }
  for (int r = 0; r < result.Rows(); ++r) rows.push_back(RowOf(result, r));
  return true;
}

bool NewestReleaseId(CPgDb& db, const std::string& line, int64_t& id, std::string& why) {
  id = 0;
  CPgResult result;
  // max() always yields exactly one row, so no Rows() check is needed. For a line with no releases
  // that row holds NULL.
  if (!db.Exec("SELECT max(id) FROM kit_releases WHERE line = $1", {line}, why, &result)) {
    return false;
  }
  id = result.Int(0, 0);
  return true;
}

bool NewestRelease(CPgDb& db, const std::string& line, std::optional<CKitRelease>& release,
                   std::string& why) {
  release.reset();
  CPgResult result;
  // Columns 0 to 8 are kRowColumns and decode through RowOf; the kit is column 9 and the signature
  // column 10.
  if (!db.Exec(std::string("SELECT ") + kRowColumns +
                   ", kit, signature FROM kit_releases WHERE line = $1 ORDER BY id DESC LIMIT 1",
               {line}, why, &result)) {
    return false;
  }
  if (result.Rows() == 0) return true;
  const CKitReleaseRow row = RowOf(result, 0);
  CKitRelease found;
  found.id = row.id;
  found.line = row.line;
  found.version = row.version;
  found.sha256 = row.sha256;
  found.releasedBy = row.releasedBy;
  found.host = row.host;
  found.releasedAt = row.releasedAt;
  // The kit arrives as bytea text, hex or escape form depending on the server's bytea_output, and
  // is decoded back to the file's bytes.
  if (!FromBytea(result.Text(0, 9), found.kit)) {
    why = "release " + std::to_string(row.id) + ": its kit's bytes cannot be decoded (libpq "
          "is out of memory)";
    return false;
  }
  // A NULL signature stays absent, so an unsigned kit is never mistaken for one with an empty
  // signature.
  if (!result.IsNull(0, 10)) found.signature = result.Text(0, 10);
  release = std::move(found);
  return true;
}

CKitReleaseWatcher::CKitReleaseWatcher(CKitReleaseWatcherOptions options,
                                       std::function<void(const CKitRelease&)> onRelease,
                                       std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_onRelease(std::move(onRelease)), m_log(std::move(log)) {}

// Stop joins the thread, so Run never touches the members after they are destroyed.
CKitReleaseWatcher::~CKitReleaseWatcher() { Stop(); }

bool CKitReleaseWatcher::Start(std::string& why) {
  // A second Start while the thread runs is a no-op that reports success.
  if (m_thread.joinable()) return true;
  if (m_options.line.empty()) {
    why = "the kit release watcher needs the line it watches";
    return false;
  }
  // The pipe is non-blocking, so Stop's one-byte write can never block.
  if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    why = "the kit release watcher cannot make its stop pipe (pipe2: " +
          std::string(std::strerror(errno)) + ")";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Reset before the thread starts, so a Start after Stop begins again from id 0 and hands over
    // the newest release again.
    m_status = CKitReleaseWatcherStatus();
  }
  m_thread = std::thread([this]() { Run(); });
  return true;
}

void CKitReleaseWatcher::Stop() {
  // The byte is never read, so the read end stays readable and every later poll on it returns at
  // once. With no pipe, as before Start, nothing is written.
  if (m_stopPipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(m_stopPipe[1], &byte, 1);
  }
  // Joined before the pipe is closed, so the thread never polls a closed or reused descriptor.
  if (m_thread.joinable()) m_thread.join();
  for (int& fd : m_stopPipe) {
    if (fd >= 0) close(fd);
    // Set back to -1, so a second Stop, or the destructor after Stop, does nothing, and Start can
    // make a fresh pipe.
    fd = -1;
  }
}

CKitReleaseWatcherStatus CKitReleaseWatcher::Status() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_status;
}

void CKitReleaseWatcher::Log(const std::string& line) {
  if (m_log) m_log(line);
}

void CKitReleaseWatcher::Failed(const std::string& why) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_status.connected = false;
  m_status.lastError = why;
}

bool CKitReleaseWatcher::Pause(int ms) {
  pollfd stop = {m_stopPipe[0], POLLIN, 0};
  for (;;) {
    // EINTR restarts the wait with the full ms again. Any ready descriptor or other error means
    // stop and returns false; only a timeout returns true.
    const int ready = poll(&stop, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 0;
  }
}

bool CKitReleaseWatcher::Check(CPgDb& db, std::string& why) {
  int64_t newest = 0;
  // First the cheap id-only query; the bytes are fetched only when that id differs from the last
  // one handed over.
  if (!NewestReleaseId(db, m_options.line, newest, why)) return false;
  int64_t known = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    known = m_status.id;
  }
  // A line without releases gives 0 and changes nothing. known starts at 0, so the first release
  // found is handed over.
  if (newest == 0 || newest == known) return true;
  std::optional<CKitRelease> release;
  if (!NewestRelease(db, m_options.line, release, why)) return false;
  // A release made between the two statements is the one handed over; it is the newest.
  if (!release || release->id == known) return true;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Recorded before the callback, so Status already reports this id while onRelease runs.
    m_status.id = release->id;
  }
  if (m_onRelease) m_onRelease(*release);
  return true;
}

void CKitReleaseWatcher::Run() {
  // pthread_setname_np takes at most 15 characters, and this name has 12.
  pthread_setname_np(pthread_self(), "brx-kitwatch");
  CFactoryStore factory;
  CFactorySession session;
  session.lockTimeoutMs = m_options.lockTimeoutMs;
  session.statementTimeoutMs = m_options.statementTimeoutMs;
  // The session gets the stop pipe's read end, so the connection's own waits also end when Stop
  // writes it.
  session.stopFd = m_stopPipe[0];
  factory.SetSession(session);
  CPgDb& db = factory.Db();
  const std::string listen = std::string("LISTEN ") + kKitReleaseChannel;
  // The notification's payload is server text, so the watched line is compared in its UTF-8-valid
  // form.
  const std::string line = PgValidUtf8(m_options.line);
  int backoff = m_options.firstBackoffMs;
  bool open = false;
  bool check = false;
  // A failure of the connection or of a statement: the connection goes either way (a new
  // session takes the database afresh), and the next attempt waits unless the old one simply
  // broke.
  auto drop = [&](const std::string& why, bool pause) {
    Failed(why);
    factory.Close();
    open = false;
    if (!pause) {
      Log("the kit release watcher lost the factory database: " + why);
      return true;
    }
    Log("the kit release watcher: " + why + "; trying again in " + std::to_string(backoff) +
        " ms");
    const bool going = Pause(backoff);
    backoff = std::min(backoff * 2, m_options.mostBackoffMs);
    return going;
  };
  for (;;) {
    if (!open) {
      std::string why;
      // A failed LISTEN counts as a failed connect: without it, notifications would never arrive.
      if (!factory.Open(m_options.uri, why) || !db.Exec(listen, why)) {
        // Stopped means Stop interrupted the attempt, so the loop ends without waiting out a
        // backoff.
        if (db.Stopped() || !drop(why, true)) break;
        continue;
      }
      open = true;
      // Listening from here on, so a release committed after this first check is heard.
      check = true;
      backoff = m_options.firstBackoffMs;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status.connected = true;
      }
      Log("the kit release watcher is connected to the factory database, listening for line " +
          m_options.line);
    }
    if (check) {
      std::string why;
      if (!Check(db, why)) {
        // A refused statement on a live connection waits the backoff; a broken connection
        // reconnects at once.
        if (db.Stopped() || !drop(why, db.Connected())) break;
        continue;
      }
      check = false;
    }
    // Notifications libpq took in with the statements' answers first: poll() would not see
    // them again.
    while (PGnotify* note = PQnotifies(db.Handle())) {
      // Only this channel with this exact line sets check. Other notifications are just freed.
      if (kKitReleaseChannel == std::string(note->relname) && line == note->extra) check = true;
      PQfreemem(note);
    }
    // Check runs before the next poll, so a notification already queued is never left waiting for
    // the socket.
    if (check) continue;
    pollfd fds[2] = {{PQsocket(db.Handle()), POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    // A timeout of pollMs with nothing ready triggers a check, the fallback for a lost
    // notification.
    const int ready = poll(fds, 2, m_options.pollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!drop(std::string("poll: ") + std::strerror(errno), true)) break;
      continue;
    }
    // Stop wins even when the socket is ready at the same moment.
    if (fds[1].revents) break;
    if (ready == 0) {
      check = true;
      continue;
    }
    // PQconsumeInput reads the socket's pending data, queuing any notifications for PQnotifies on
    // the next pass.
    if (!PQconsumeInput(db.Handle()) || PQstatus(db.Handle()) == CONNECTION_BAD) {
      const char* message = PQerrorMessage(db.Handle());
      // libpq's messages end in a newline, which is trimmed so the message fits on one log line.
      std::string why = message && *message ? message : "the connection broke";
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      // With pause false drop always returns true, so the loop goes on and reconnects on its next
      // pass.
      drop(why, false);
    }
  }
  factory.Close();
  std::lock_guard<std::mutex> guard(m_lock);
  m_status.connected = false;
}

bool SaveReleaseCache(const std::string& folder, const CKitRelease& release, std::string& why) {
  CFd dir;
  // The order: kit, then signature, directory sync, JSON, directory sync again, then the sweep of
  // other files.
  if (!OpenCacheFolder(folder, true, dir, why)) return false;
  const std::string kitName = CacheKitName(release.id);
  const std::string signatureName = CacheSignatureName(release.id);
  if (!WriteFileAt(dir.Get(), folder, kitName, release.kit, why)) return false;
  if (release.signature) {
    if (!WriteFileAt(dir.Get(), folder, signatureName, *release.signature, why)) return false;
  } else if (unlinkat(dir.Get(), signatureName.c_str(), 0) != 0 && errno != ENOENT) {
    why = SystemWords("unlink", folder + "/" + signatureName, errno);
    return false;
  }
  // The files it names are on the disk before the JSON names them.
  if (fsync(dir.Get()) != 0) {
    why = SystemWords("fsync", folder, errno);
    return false;
  }
  // These keys are exactly what LoadReleaseCache reads with at(); a key renamed here makes every
  // saved cache read as damaged.
  const json meta = {{"id", release.id},
                     {"line", release.line},
                     {"version", release.version},
                     {"sha256", release.sha256},
                     {"signed", release.signature.has_value()},
                     {"released_by", release.releasedBy},
                     {"host", release.host},
                     {"released_at", release.releasedAt}};
  if (!WriteFileAt(dir.Get(), folder, kCacheJson, DumpValidJson(meta, 2) + "\n", why)) {
    return false;
  }
  // This second directory sync makes the JSON's rename itself durable.
  if (fsync(dir.Get()) != 0) {
    why = SystemWords("fsync", folder, errno);
    return false;
  }
  // The releases kept before, and what a crash left half written, go; a file that will not go
  // costs only its room.
  const int listFd = dup(dir.Get());
  DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  // The release is already saved, so failing to list the folder costs only disk space and still
  // reports success.
  if (!list) {
    if (listFd >= 0) close(listFd);
    return true;
  }
  std::vector<std::string> stale;
  while (dirent* entry = readdir(list)) {
    const std::string name = entry->d_name;
    // For id 42, "kit-release-41.brxkit" and ".kit-release-42.brxkit.tmp" match and are removed.
    // "kit-release.json" does not match the prefix "kit-release-" and stays.
    const bool ours = name.rfind(kCachePrefix, 0) == 0 || name.rfind(std::string(".") +
                                                                      kCachePrefix, 0) == 0;
    if (ours && name != kitName && name != signatureName) stale.push_back(name);
  }
  closedir(list);
  // Failures are ignored, as the comment above says.
  for (const std::string& name : stale) unlinkat(dir.Get(), name.c_str(), 0);
  return true;
}

bool LoadReleaseCache(const std::string& folder, std::optional<CKitRelease>& release,
                      std::string& why) {
  release.reset();
  CFd dir;
  bool missing = false;
  // A missing folder means nothing was ever saved, so it returns true with release absent; any
  // other failure returns false.
  if (!OpenCacheFolder(folder, false, dir, why, &missing)) return missing;
  std::string text;
  // The JSON is capped at 1 MiB. A missing JSON is likewise no cache, not damage.
  if (!ReadFileAt(dir.Get(), folder, kCacheJson, 1 << 20, text, why, &missing)) return missing;
  const std::string damaged = "the kit release kept in " + folder + " is damaged: ";
  CKitRelease found;
  bool isSigned = false;
  // Missing keys (at), wrong types (get) and bad syntax (parse) all throw json::exception, so each
  // becomes a damaged cache.
  try {
    const json meta = json::parse(text);
    found.id = meta.at("id").get<int64_t>();
    found.line = meta.at("line").get<std::string>();
    found.version = meta.at("version").get<std::string>();
    found.sha256 = meta.at("sha256").get<std::string>();
    isSigned = meta.at("signed").get<bool>();
    found.releasedBy = meta.at("released_by").get<std::string>();
    found.host = meta.at("host").get<std::string>();
    found.releasedAt = meta.at("released_at").get<std::string>();
  } catch (const json::exception& e) {
    why = damaged + kCacheJson + " is not what SaveReleaseCache writes (" + e.what() + ")";
    return false;
  }
  std::string problem;
  // No missing flag is passed here: once the JSON names an id, a missing kit is damage.
  if (!ReadFileAt(dir.Get(), folder, CacheKitName(found.id), kKitReleaseMaxBytes, found.kit,
                  problem)) {
    why = damaged + problem;
    return false;
  }
  // The signature file is read only when the JSON says signed; a signature file without that flag
  // is ignored.
  if (isSigned) {
    std::string signature;
    if (!ReadFileAt(dir.Get(), folder, CacheSignatureName(found.id), 1 << 20, signature,
                    problem)) {
      why = damaged + problem;
      return false;
    }
    found.signature = std::move(signature);
  }
  CKitContents contents;
  // ReadKitBytes recomputes the kit's SHA-256 from its manifest, and that value is compared with
  // the JSON's.
  if (!ReadKitBytes(found.kit, folder + "/" + CacheKitName(found.id), contents, problem)) {
    why = damaged + problem;
    return false;
  }
  if (contents.sha256 != found.sha256) {
    why = damaged + CacheKitName(found.id) + " is kit " + contents.sha256 + ", not " +
          found.sha256 + " as " + kCacheJson + " says";
    return false;
  }
  release = std::move(found);
  return true;
}
