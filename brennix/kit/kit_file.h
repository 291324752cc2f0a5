// A kit file: one archive (tar, pax headers) that carries a flash kit from the desk that made it
// to the lines that flash it. It holds the description at its top under its own name, the files
// the description names under their names relative to the description's folder ('/' between
// folders), and manifest.json: {"format":1, "version", "notes", "made" (ISO 8601 UTC), "host",
// "description": its name, "files": [{"name", "size", "sha256"}]}, the description listed too.
// The kit's SHA-256, the name a record gives the kit, is the SHA-256 of manifest.json's bytes as
// the archive stores them. A signature (minisign.h) covers the kit file's bytes.
// POSIX (native and bench flavours); every function here may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brennix/production/flash_kit.h"
#include "brennix/production/iso_time.h"

// What ReadKitFile takes at most, so a damaged or hostile kit file cannot exhaust the memory of
// a station: entries in the archive, bytes of one entry, bytes of all entries together.
constexpr size_t kKitMaxEntries = 1024;
constexpr uint64_t kKitMaxEntryBytes = uint64_t{64} << 20;
constexpr uint64_t kKitMaxTotalBytes = uint64_t{512} << 20;

// The manifest's name in the archive; no file of a kit may have it.
extern const char* const kKitManifestName;

struct CKitPackOptions {
  std::string version;  // the kit's version as its maker names it ("4.2", "2026-12 line B")
  std::string notes;    // free text for the technician
  std::string host;     // the machine that packs the kit
  CUtcMs now{};         // when it is packed ("made", to the millisecond)
};

// One file as the manifest lists it.
struct CKitManifestFile {
  std::string name;    // relative to the description's folder, '/' between folders
  uint64_t size = 0;   // bytes
  std::string sha256;  // 64 lower-case hex digits
};

// A kit file as ReadKitFile found it, whole in memory.
struct CKitContents {
  int format = 0;
  std::string version;
  std::string notes;
  std::string made;
  std::string host;
  std::string description;               // the description's name, one of files
  std::vector<CKitManifestFile> files;   // in the manifest's order
  std::string manifest;                  // manifest.json's bytes as stored
  std::string sha256;                    // of manifest: the kit's SHA-256, lower-case hex
  std::map<std::string, std::string> bytes;  // every file of the manifest by its name
};

// Writes kit (LoadKit's reading of a description) as a kit file at outPath: the description,
// every file its items found (CKitItem::diskPath; each file once) and the manifest. The archive
// is written under a temporary name in outPath's folder, read back with ReadKitFile, and only
// then renamed to outPath, which it replaces. False with why (a technician's words, naming the
// file): the kit is invalid, a file was not found or lies outside the description's folder, a
// name cannot be carried (a backslash, not UTF-8, "manifest.json"), a file or the kit is over
// the limits above, or writing or the check failed; outPath is then left as it was.
bool PackKit(const CFlashKit& kit, const CKitPackOptions& options, const std::string& outPath,
             std::string& why);

// Reads the kit file at path into out, checking every entry against the manifest. False with
// why (naming the kit file and the entry) and out cleared when the archive cannot be read, is
// damaged or cut short, is over the limits above (or its manifest over 4 MiB), or holds: a name
// with "..", a rooted name ("/x", "C:\x", "\\x"), a backslash, a name twice, an entry that is no
// plain file (a link, a device, a folder), no manifest or one that is not of format 1, a file
// the manifest names that is missing, a file the manifest does not name, or a file whose size or
// SHA-256 differs from the manifest's.
bool ReadKitFile(const std::string& path, CKitContents& out, std::string& why);
// As ReadKitFile, for a kit file's bytes already in memory (a release read from the factory
// database); shown names the kit in why where ReadKitFile names its path. bytes must outlive the
// call only.
bool ReadKitBytes(const std::string& bytes, const std::string& shown, CKitContents& out,
                  std::string& why);

// Writes the manifest's files of contents below folder, so LoadKit can read the kit from there
// (folder + contents.description). folder is made (0700) when it does not exist; an existing
// one must be an empty folder of this user that nobody else may enter. Subfolders are made 0700,
// files 0600; no symbolic link is followed on the way (the folder itself included). False with
// why when a name cannot be carried, a file is absent from contents.bytes, or a system call
// fails (named with its error number); what was written stays for the caller to remove.
bool UnpackKit(const CKitContents& contents, const std::string& folder, std::string& why);

// The SHA-256 of bytes as 64 lower-case hex digits (libsodium).
std::string Sha256Hex(const std::string& bytes);
