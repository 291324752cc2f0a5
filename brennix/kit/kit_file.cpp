/*
 * Packs a flash kit into a single tar archive and reads such an archive back into memory with
 * every entry checked against its manifest.json, then unpacks a checked kit below a private
 * folder. Packing collects the description and its files, hashes each into the manifest, and
 * writes manifest.json first under a temporary name. It then reads that file back through the same
 * reader and renames it into place. Reading keeps every entry in a map by name, then matches the
 * map against the parsed manifest's sizes and SHA-256 digests. One rule, NameProblem, judges names
 * when packing, reading and unpacking, so any kit that packs also reads and unpacks.
 */
#include "brennix/kit/kit_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8cpp/utf8.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "brennix/kit/sodium_ready.h"

// Reading refuses a kit without this entry, and packing refuses a file of this name.
const char* const kKitManifestName = "manifest.json";

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 4 MiB (4 << 20 = 4194304 bytes), applied to the manifest's bytes before JSON parsing.
constexpr size_t kManifestMaxBytes = size_t{4} << 20;

// Builds the bracketed detail appended to messages, e.g. call "open" with ENOENT gives "(open:
// <strerror text>, errno 2)"; callers capture errno first when a close() or another call could
// change it.
std::string SystemWords(const char* call, int error) {
  return std::string("(") + call + ": " + std::strerror(error) + ", errno " +
         std::to_string(error) + ")";
}

// Names in messages go through Printable inside the quotes.
std::string Quoted(const std::string& name) { return "\"" + Printable(name) + "\""; }

// Why name cannot stand in a kit file, or empty when it can. The same rule for packing, reading
// and unpacking, so a kit that packs also reads and unpacks on every line.
std::string NameProblem(const std::string& name) {
  // Checked first, because the tests below read name[0] and name[1].
  if (name.empty()) return "an entry has an empty name";
  // Catches a drive-letter prefix such as "C:x" or "c:/x" as a rooted name, even though the kit is
  // only unpacked on POSIX.
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) &&
                     name[1] == ':';
  if (name[0] == '/' || name[0] == '\\' || drive) {
    return Quoted(name) + " is a rooted name; a kit names its files from the description's folder";
  }
  if (name.find('\\') != std::string::npos) {
    return Quoted(name) + " holds a backslash; a kit separates folders with \"/\"";
  }
  // Walks the '/'-separated parts: "a/b.bin" passes, while "a//b", "a/b/", "./a" and "a/../b" each
  // meet an empty, "." or ".." part and are refused.
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                           : slash - start);
    if (part == "..") return Quoted(name) + " climbs out of the kit's folder (\"..\")";
    if (part.empty() || part == ".") {
      return Quoted(name) + " is no plain relative name (an empty or \".\" folder)";
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Validity is checked last, so a name that fails both a path test and UTF-8 reports the path
  // problem.
  if (!utf8::is_valid(name.begin(), name.end())) return Quoted(name) + " is not UTF-8 text";
  return "";
}

// Deleters for std::unique_ptr, so every early return in the archive code frees the libarchive
// handles.
struct CArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct CArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct CEntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive may have no error text; the message then says "no detail" rather than dereferencing
// null.
std::string ArchiveWords(archive* a) {
  const char* text = archive_error_string(a);
  return std::string("(libarchive: ") + (text ? Printable(text) : std::string("no detail")) + ")";
}

// Reads a file the kit names, whole; false with why when it cannot be read or is over the
// limit of one entry.
bool ReadWhole(const std::string& path, std::string& bytes, std::string& why) {
  // Clears bytes first, so a failed read leaves it empty.
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = Printable(path) + " cannot be opened " + SystemWords("open", errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    close(fd);
    why = Printable(path) + " is not a plain file" +
          (error != 0 ? " " + SystemWords("fstat", error) : std::string());
    return false;
  }
  // Refused before any read when fstat already reports more than kKitMaxEntryBytes (64 << 20 =
  // 67108864 bytes).
  if (static_cast<uint64_t>(info.st_size) > kKitMaxEntryBytes) {
    close(fd);
    why = Printable(path) + " is larger than 64 MiB, more than a kit file may carry";
    return false;
  }
  // The size from fstat is only a hint; the loop below checks the limit again, because the file
  // can grow while it is being read.
  bytes.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<size_t>(n));
      if (bytes.size() > kKitMaxEntryBytes) {
        close(fd);
        why = Printable(path) + " is larger than 64 MiB, more than a kit file may carry";
        return false;
      }
      continue;
    }
    if (n == 0) break;
    // A read interrupted by a signal is retried; any other error ends the read.
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    why = Printable(path) + " cannot be read " + SystemWords("read", error);
    return false;
  }
  close(fd);
  return true;
}

// One archive entry to write: its name inside the kit and its whole content.
struct CPackEntry {
  std::string name;
  std::string bytes;
};

// Writes entries, in the given order, to the already-open fd as an uncompressed pax tar. Every
// entry is a plain file of mode 0644 stamped with made. Closing the archive here does not close
// fd; the caller still fsyncs and closes it.
bool WriteArchive(int fd, const std::vector<CPackEntry>& entries, time_t made, std::string& why) {
  std::unique_ptr<archive, CArchiveWriteFree> a(archive_write_new());
  std::unique_ptr<archive_entry, CEntryFree> entry(archive_entry_new());
  if (!a || !entry) {
    why = "libarchive could not start an archive (out of memory)";
    return false;
  }
  // pax headers carry names of any length; "restricted" keeps plain ustar headers for the
  // names that need nothing more. The names are UTF-8 already (NameProblem): hdrcharset=BINARY
  // stores their bytes as they are, where a conversion through the packing machine's locale
  // fails for any non-ASCII name under the C locale of a service.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_option(a.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    why = "the archive cannot be started " + ArchiveWords(a.get());
    return false;
  }
  for (const CPackEntry& e : entries) {
    // One entry object is reused for every file; clearing it drops the previous file's fields.
    archive_entry_clear(entry.get());
    archive_entry_copy_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.bytes.size()));
    archive_entry_set_mtime(entry.get(), made, 0);
    // A warning (ARCHIVE_WARN) is accepted; only a failed or fatal header stops the pack.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      why = "the entry " + Quoted(e.name) + " cannot be written " + ArchiveWords(a.get());
      return false;
    }
    size_t done = 0;
    // archive_write_data may take fewer bytes than offered, so the loop writes until the whole
    // content is in; a zero or negative return is an error.
    while (done < e.bytes.size()) {
      const la_ssize_t n =
          archive_write_data(a.get(), e.bytes.data() + done, e.bytes.size() - done);
      if (n <= 0) {
        why = "the entry " + Quoted(e.name) + " cannot be written " + ArchiveWords(a.get());
        return false;
      }
      done += static_cast<size_t>(n);
    }
  }
  // Closing writes the tar's end blocks; a failure here leaves an archive that reads as cut short.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    why = "the archive cannot be finished " + ArchiveWords(a.get());
    return false;
  }
  return true;
}

// Only lower-case digits pass, matching Sha256Hex's output, because the digests are compared as
// exact strings when a kit is read.
bool IsSha256Hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Fills out's manifest fields from the manifest's bytes; why says what is not of format 1.
bool ParseManifest(const std::string& bytes, CKitContents& out, std::string& why) {
  // Parsing with no callback and exceptions off yields a discarded value on malformed text instead
  // of throwing.
  const json manifest = json::parse(bytes, nullptr, false);
  if (manifest.is_discarded()) {
    why = "it is not JSON";
    return false;
  }
  if (!manifest.is_object()) {
    why = "it is no JSON object";
    return false;
  }
  const auto format = manifest.find("format");
  // A format given as 1.0 or "1" is refused too; only the integer 1 passes.
  if (format == manifest.end() || !format->is_number_integer() || format->get<int64_t>() != 1) {
    why = "its \"format\" is not 1 (a kit of another kind, or a newer one than this program reads)";
    return false;
  }
  out.format = 1;
  // Each of the five keys must be present as a JSON string; the loop copies it into the matching
  // CKitContents field through the pointer.
  for (auto [key, field] : {std::pair{"version", &out.version}, std::pair{"notes", &out.notes},
                            std::pair{"made", &out.made}, std::pair{"host", &out.host},
                            std::pair{"description", &out.description}}) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) {
      why = std::string("its \"") + key + "\" is missing or no text";
      return false;
    }
    *field = it->get<std::string>();
  }
  // "made" must parse as a UTC ISO time; an offset other than UTC is refused.
  if (!ParseIsoTime(out.made, IsoZones::kUtc)) {
    why = "its \"made\" (" + Quoted(out.made) + ") is no UTC time";
    return false;
  }
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) {
    why = "its \"files\" is missing or no list";
    return false;
  }
  // Collects the listed names so that a repeated name can be caught; the same set later checks the
  // description.
  std::set<std::string> seen;
  for (const json& file : *files) {
    CKitManifestFile f;
    // An entry that is not a JSON object gets end(), so it falls into the "lacks a name" error
    // below instead of being looked up.
    const auto name = file.is_object() ? file.find("name") : file.end();
    const auto size = file.is_object() ? file.find("size") : file.end();
    const auto sha = file.is_object() ? file.find("sha256") : file.end();
    if (name == file.end() || !name->is_string() || size == file.end() ||
        !size->is_number_unsigned() || sha == file.end() || !sha->is_string()) {
      why = "an entry of its \"files\" lacks a name, a size in bytes or a sha256";
      return false;
    }
    f.name = name->get<std::string>();
    f.size = size->get<uint64_t>();
    f.sha256 = sha->get<std::string>();
    if (std::string problem = NameProblem(f.name); !problem.empty()) {
      why = "it lists " + problem;
      return false;
    }
    // insert(...).second is false when the name is already in seen, so one test covers both the
    // manifest's own name and a duplicate.
    if (f.name == kKitManifestName || !seen.insert(f.name).second) {
      why = "it lists " + Quoted(f.name) + " twice or as a file";
      return false;
    }
    if (!IsSha256Hex(f.sha256)) {
      why = "the sha256 of " + Quoted(f.name) + " is not 64 lower-case hex digits";
      return false;
    }
    out.files.push_back(std::move(f));
  }
  // The description must be one of the listed files, so LoadKit can later find it among the
  // unpacked files.
  if (seen.count(out.description) == 0) {
    why = "its description " + Quoted(out.description) + " is not among its files";
    return false;
  }
  return true;
}

// Reads a kit from the file at path, or (path null) from bytes in memory; shown names the kit
// in why.
bool ReadKitInto(const std::string* path, const std::string* bytesIn, const std::string& shown,
                 CKitContents& out, std::string& why) {
  // Prefixes every message; "again" closes the messages for damaged or mismatched content.
  const std::string kit = "The kit file " + Printable(shown);
  const std::string again = "; get the kit again from its maker";
  std::unique_ptr<archive, CArchiveReadFree> a(archive_read_new());
  if (!a) {
    why = kit + " cannot be read: libarchive is out of memory";
    return false;
  }
  // Plain tar only: no decompressor (some would start outside programs) and no other format.
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_none(a.get());
  // With path null, bytesIn is read in place and must stay alive until the archive is freed at
  // return.
  const int opened =
      path ? archive_read_open_filename(a.get(), path->c_str(), 65536)
           : archive_read_open_memory(a.get(), bytesIn->data(), bytesIn->size());
  if (opened != ARCHIVE_OK) {
    why = kit + " cannot be opened " + ArchiveWords(a.get());
    return false;
  }
  // Ordered by name; a name seen twice is refused before insertion, so each entry holds one file.
  std::map<std::string, std::string> entries;
  uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning is a name libarchive cannot show in this machine's locale; the UTF-8 name below
    // is what counts.
    if (r < ARCHIVE_WARN) {
      why = kit + " is damaged or cut short " + ArchiveWords(a.get()) + again;
      return false;
    }
    // Checked before each entry is stored, so at most kKitMaxEntries entries, manifest.json
    // included, are kept.
    if (entries.size() >= kKitMaxEntries) {
      why = kit + " holds more than 1024 entries, more than a kit may hold";
      return false;
    }
    // The UTF-8 form of the name is preferred; the raw header name is used only when libarchive
    // has none, and an empty name then fails NameProblem.
    const char* utf8Name = archive_entry_pathname_utf8(entry);
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = utf8Name ? utf8Name : (rawName ? rawName : "");
    if (std::string problem = NameProblem(name); !problem.empty()) {
      why = kit + " holds " + problem + "; the kit is refused";
      return false;
    }
    // A hard link entry carries the plain-file type but no data of its own, so it is refused on
    // its own test.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      why = kit + " holds " + Quoted(name) +
            " as a link, a folder or a device, not as a plain file; the kit is refused";
      return false;
    }
    if (entries.count(name) != 0) {
      why = kit + " holds " + Quoted(name) + " twice; the kit is refused";
      return false;
    }
    // The header's size is judged before any data is read, so an entry claiming more than 64 MiB
    // costs no memory.
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0 || static_cast<uint64_t>(size) > kKitMaxEntryBytes) {
      why = kit + " holds " + Quoted(name) + " of more than 64 MiB, more than a kit may carry";
      return false;
    }
    // Running total over all entries; 512 MiB (512 << 20 bytes) in all is the most a kit may
    // carry.
    total += static_cast<uint64_t>(size);
    if (total > kKitMaxTotalBytes) {
      why = kit + " holds more than 512 MiB in all, more than a kit may carry";
      return false;
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size));
    char chunk[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        why = kit + " is damaged or cut short in " + Quoted(name) + " " + ArchiveWords(a.get()) +
              again;
        return false;
      }
      bytes.append(chunk, static_cast<size_t>(n));
      // Guards the reserve above: more data than the header declared is refused. Less data is
      // caught later by the manifest's size check.
      if (bytes.size() > static_cast<uint64_t>(size)) {
        why = kit + " holds more bytes in " + Quoted(name) + " than its header says" + again;
        return false;
      }
    }
    entries.emplace(name, std::move(bytes));
  }

  // The manifest is found by name in the map, so its place in the archive does not matter to the
  // reader.
  const auto manifest = entries.find(kKitManifestName);
  if (manifest == entries.end()) {
    why = kit + " holds no manifest.json, so it is no kit file (or was cut short)" + again;
    return false;
  }
  // A manifest of 1023 files with long names stays far below this; a bigger one is a kit made
  // to make the parser hold gigabytes (every JSON value costs more than its text).
  if (manifest->second.size() > kManifestMaxBytes) {
    why = kit + " has a manifest.json of more than 4 MiB, more than any kit needs";
    return false;
  }
  std::string problem;
  if (!ParseManifest(manifest->second, out, problem)) {
    why = kit + " has a manifest.json that is no kit manifest: " + problem;
    return false;
  }
  // The stored bytes, not a re-serialisation, are kept and hashed, so the kit's SHA-256 matches
  // the archive exactly.
  out.manifest = manifest->second;
  out.sha256 = Sha256Hex(out.manifest);
  // With the manifest out of the map, every remaining entry must be a file the manifest lists.
  entries.erase(manifest);
  for (const CKitManifestFile& file : out.files) {
    const auto found = entries.find(file.name);
    if (found == entries.end()) {
      why = kit + " lacks " + Quoted(file.name) + ", which its manifest.json names" + again;
      return false;
    }
    // Size and digest are both compared; a size mismatch yields the clearer message with both byte
    // counts.
    if (found->second.size() != file.size) {
      why = kit + " holds " + Quoted(file.name) + " with " + std::to_string(found->second.size()) +
            " bytes where its manifest.json says " + std::to_string(file.size) + again;
      return false;
    }
    if (Sha256Hex(found->second) != file.sha256) {
      why = kit + " holds " + Quoted(file.name) +
            " with other bytes than its manifest.json's SHA-256 says" + again;
      return false;
    }
  }
  // Reverse check: an entry in the archive that the manifest does not list is refused, so
  // out.bytes holds exactly the manifest's files.
  for (const auto& [name, bytes] : entries) {
    bool named = false;
    for (const CKitManifestFile& file : out.files) named = named || file.name == name;
    if (!named) {
      why = kit + " holds " + Quoted(name) + ", which its manifest.json does not name" + again;
      return false;
    }
  }
  out.bytes = std::move(entries);
  return true;
}

// Creates leaf in dirFd and writes all of bytes into it. O_EXCL refuses a leaf that already exists
// and O_NOFOLLOW refuses a symbolic link there, so no existing file is overwritten.
bool WriteAllAt(int dirFd, const std::string& leaf, const std::string& bytes, std::string& why,
                const std::string& shown) {
  const int fd = openat(dirFd, leaf.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    why = shown + " cannot be made " + SystemWords("openat", errno);
    return false;
  }
  // fchmod sets exactly 0600 whatever the umask left from the mode given to openat.
  if (fchmod(fd, 0600) != 0) {
    const int error = errno;
    close(fd);
    why = shown + " cannot be made private " + SystemWords("fchmod", error);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a zero-byte write is treated as EIO so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      why = shown + " cannot be written " + SystemWords("write", error);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close() can report a deferred write error, so its result counts as part of the write.
  if (close(fd) != 0) {
    why = shown + " cannot be written " + SystemWords("close", errno);
    return false;
  }
  return true;
}

// A descriptor that closes itself.
class CFd {
 public:
  // Owns one descriptor; copying is deleted so two owners never close the same descriptor, and -1
  // means none.
  explicit CFd(int fd = -1) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  void Reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// Opens folder for UnpackKit: made 0700 when absent, else an empty folder of this user that
// only this user may enter; never through a symbolic link.
bool OpenPrivateFolder(const std::string& folder, CFd& fd, std::string& why) {
  const std::string shown = "The folder " + Printable(folder);
  bool made = false;
  // EEXIST is accepted here; the existing folder is then checked for owner, mode and emptiness
  // below.
  if (mkdir(folder.c_str(), 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    why = shown + " cannot be made " + SystemWords("mkdir", errno);
    return false;
  }
  // O_NOFOLLOW makes the open fail when folder is itself a symbolic link, and O_DIRECTORY when it
  // is no folder.
  fd.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    why = shown + " cannot be opened as a folder (a symbolic link is not followed) " +
          SystemWords("open", errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) {
    why = shown + " cannot be examined " + SystemWords("fstat", errno);
    return false;
  }
  // A folder just made by this process is empty and ours; only its mode is forced to 0700, since
  // the umask may have narrowed it.
  if (made) {
    if (fchmod(fd.Get(), 0700) != 0) {
      why = shown + " cannot be made private " + SystemWords("fchmod", errno);
      return false;
    }
    return true;
  }
  // An existing folder must belong to the effective user, and group and others (mode bits 077)
  // must have no permission on it at all.
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    why = shown + " belongs to another user or others may enter it; a kit unpacks only into a "
                  "private folder";
    return false;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // listed and top stays open for UnpackKit.
  const int listFd = dup(fd.Get());
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    why = shown + " cannot be listed " + SystemWords("fdopendir", errno);
    return false;
  }
  bool empty = true;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  if (!empty) {
    why = shown + " is not empty; a kit unpacks only into an empty folder";
    return false;
  }
  return true;
}

}  // namespace

// Initialises libsodium before hashing; the hex buffer holds 64 digits plus the terminating NUL
// that sodium_bin2hex writes.
std::string Sha256Hex(const std::string& bytes) {
  SodiumReady();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool ReadKitFile(const std::string& path, CKitContents& out, std::string& why) {
  // out is reset before and after the read, because ReadKitInto may have filled some fields before
  // it failed.
  out = CKitContents{};
  if (ReadKitInto(&path, nullptr, path, out, why)) return true;
  out = CKitContents{};
  return false;
}

bool ReadKitBytes(const std::string& bytes, const std::string& shown, CKitContents& out,
                  std::string& why) {
  out = CKitContents{};
  if (ReadKitInto(nullptr, &bytes, shown, out, why)) return true;
  out = CKitContents{};
  return false;
}

bool PackKit(const CFlashKit& kit, const CKitPackOptions& options, const std::string& outPath,
             std::string& why) {
  if (!kit.valid) {
    why = "The kit cannot be packed: its description is invalid: " + kit.invalidReason;
    return false;
  }
  std::error_code ec;
  // The description's absolute, normalised path gives the kit's folder; each item's name is taken
  // relative to that folder.
  const fs::path description = fs::absolute(fs::path(kit.path), ec).lexically_normal();
  if (ec || !description.has_filename()) {
    why = "The kit cannot be packed: the description's place " + Printable(kit.path) +
          " cannot be made absolute";
    return false;
  }
  const fs::path folder = description.parent_path();
  const std::string descName = description.filename().string();
  // The description comes first under its bare file name; items follow in the kit's order.
  std::vector<std::pair<std::string, std::string>> named = {{descName, description.string()}};
  for (const CKitItem& item : kit.items) {
    if (item.diskPath.empty()) {
      why = "The kit cannot be packed: " + Printable(item.item.fileName) +
            ", which its description names, was not found; a kit file carries every file";
      return false;
    }
    const fs::path disk = fs::path(item.diskPath).lexically_normal();
    const fs::path relative = disk.lexically_relative(folder);
    // Example: with folder /k, /k/img/a.bin becomes "img/a.bin", while /other/x gives "../other/x"
    // and is refused; a relative disk path is refused as well.
    if (!disk.is_absolute() || relative.empty() || *relative.begin() == "..") {
      why = "The kit cannot be packed: " + Printable(item.diskPath) +
            " lies outside the description's folder " + Printable(folder.string()) +
            "; a kit carries only files at or below it";
      return false;
    }
    const std::string name = relative.generic_string();
    bool twice = false;
    // A file named by two items, or an item that is the description itself, is carried only once.
    for (const auto& n : named) twice = twice || n.first == name;
    if (!twice) named.emplace_back(name, disk.string());
  }
  // One entry is kept for manifest.json, so at most 1023 files fit under kKitMaxEntries of 1024.
  if (named.size() + 1 > kKitMaxEntries) {
    why = "The kit cannot be packed: it names more than 1023 files, more than a kit may carry";
    return false;
  }

  // Entry 0 is kept empty for the manifest, which can only be built once every file has been read
  // and hashed.
  std::vector<CPackEntry> entries(1);
  json files = json::array();
  uint64_t total = 0;
  for (const auto& [name, disk] : named) {
    // Packing applies the reader's name rules, so a name the reader would refuse never reaches the
    // archive.
    if (std::string problem = NameProblem(name); !problem.empty() || name == kKitManifestName) {
      why = "The kit cannot be packed: " +
            (problem.empty() ? Quoted(name) + " is the manifest's own name" : problem);
      return false;
    }
    CPackEntry entry{name, {}};
    std::string problem;
    if (!ReadWhole(disk, entry.bytes, problem)) {
      why = "The kit cannot be packed: " + problem;
      return false;
    }
    total += entry.bytes.size();
    if (total > kKitMaxTotalBytes) {
      why = "The kit cannot be packed: its files add up to more than 512 MiB";
      return false;
    }
    files.push_back({{"name", name}, {"size", entry.bytes.size()},
                     {"sha256", Sha256Hex(entry.bytes)}});
    entries.push_back(std::move(entry));
  }
  for (auto [key, text] : {std::pair{"version", &options.version},
                           std::pair{"notes", &options.notes}, std::pair{"host", &options.host}}) {
    // The free-text fields go into JSON, so non-UTF-8 bytes are refused here rather than left to
    // the JSON dump.
    if (!utf8::is_valid(text->begin(), text->end())) {
      why = std::string("The kit cannot be packed: its ") + key + " is not UTF-8 text";
      return false;
    }
  }
  const json manifest = {{"format", 1},
                         {"version", options.version},
                         {"notes", options.notes},
                         {"made", UtcText(options.now)},
                         {"host", options.host},
                         {"description", descName},
                         {"files", files}};
  // The manifest is dumped with two-space indentation and a final newline; these exact bytes are
  // what the read-back compares.
  entries[0] = CPackEntry{kKitManifestName, manifest.dump(2) + "\n"};
  const std::string manifestBytes = entries[0].bytes;

  // Beside outPath, so the rename below stays in one file system and a reader of outPath sees
  // the old kit or the new one, never half of one.
  std::string temp = outPath + ".XXXXXX";
  // mkstemp replaces the six X's with a unique suffix in temp and creates the file with mode 0600,
  // which fchmod below widens to 0644.
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    why = "The kit file " + Printable(outPath) + " cannot be written " +
          SystemWords("mkstemp", errno);
    return false;
  }
  // The archive's mtime is options.now in whole seconds; the manifest's "made" carries it to the
  // millisecond.
  const time_t made = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options.now.time_since_epoch()).count());
  std::string problem;
  // The comma expression records the fchmod error in problem and yields false; each later step
  // runs only while written is true.
  bool written = fchmod(fd, 0644) == 0 || (problem = SystemWords("fchmod", errno), false);
  written = written && WriteArchive(fd, entries, made, problem);
  written = written && (fsync(fd) == 0 || (problem = SystemWords("fsync", errno), false));
  // The descriptor is closed on every path; a close error is reported only if everything before it
  // succeeded.
  if (close(fd) != 0 && written) {
    problem = SystemWords("close", errno);
    written = false;
  }
  if (!written) {
    unlink(temp.c_str());
    why = "The kit file " + Printable(outPath) + " cannot be written: " + problem;
    return false;
  }
  // The temporary file passes the full reader's checks and must carry the same manifest bytes
  // before it can replace outPath.
  CKitContents check;
  if (!ReadKitFile(temp, check, problem) || check.manifest != manifestBytes) {
    unlink(temp.c_str());
    why = "The kit file " + Printable(outPath) + " did not read back as written: " +
          (problem.empty() ? "another manifest" : problem);
    return false;
  }
  // The rename stays in outPath's folder, so it replaces outPath in one step; on failure the
  // temporary file is removed and outPath is untouched.
  if (rename(temp.c_str(), outPath.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    why = "The kit file " + Printable(outPath) + " cannot be put in place " +
          SystemWords("rename", error);
    return false;
  }
  return true;
}

// Writes each manifest file, in the manifest's order, below folder, making the subfolders on its
// path. Names are checked again, so contents need not come from ReadKitFile.
bool UnpackKit(const CKitContents& contents, const std::string& folder, std::string& why) {
  CFd top;
  if (!OpenPrivateFolder(folder, top, why)) return false;
  for (const CKitManifestFile& file : contents.files) {
    if (std::string problem = NameProblem(file.name); !problem.empty()) {
      why = "The kit cannot be unpacked: " + problem;
      return false;
    }
    const auto bytes = contents.bytes.find(file.name);
    if (bytes == contents.bytes.end()) {
      why = "The kit cannot be unpacked: it lacks " + Quoted(file.name);
      return false;
    }
    const std::string shown = Printable(folder) + "/" + Printable(file.name);
    // Each folder on the way is opened from the one above with O_NOFOLLOW, so a link planted
    // under the folder cannot lead a file out of it.
    CFd dir(dup(top.Get()));
    // Each file starts its walk from a duplicate of the top folder's descriptor, so top itself
    // stays open for the next file.
    if (dir.Get() < 0) {
      why = shown + " cannot be made " + SystemWords("dup", errno);
      return false;
    }
    size_t start = 0;
    // For "a/b/c.bin" the loop makes or opens "a" then "b", and start is left at the leaf "c.bin".
    for (size_t slash; (slash = file.name.find('/', start)) != std::string::npos;
         start = slash + 1) {
      const std::string part = file.name.substr(start, slash - start);
      // EEXIST is accepted because an earlier file may already have made the folder; the openat
      // below still refuses a symbolic link in its place.
      if (mkdirat(dir.Get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        why = shown + " cannot be made " + SystemWords("mkdirat", errno);
        return false;
      }
      const int next =
          openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        why = shown + " cannot be made (a symbolic link is not followed) " +
              SystemWords("openat", errno);
        return false;
      }
      dir.Reset(next);
      // Each folder on the path is set to 0700, including one made earlier for another file.
      if (fchmod(dir.Get(), 0700) != 0) {
        why = shown + " cannot be made private " + SystemWords("fchmod", errno);
        return false;
      }
    }
    // The leaf is created in the innermost folder; an existing file or folder of that name makes
    // WriteAllAt fail.
    if (!WriteAllAt(dir.Get(), file.name.substr(start), bytes->second, why, shown)) return false;
  }
  return true;
}
