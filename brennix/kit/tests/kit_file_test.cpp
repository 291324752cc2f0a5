// Kit files made from a small kit in a scratch folder: packed, signed with Debian's minisign,
// then damaged in the ways a kit meets on its way to a line (or made by hand with libarchive,
// for archives PackKit never writes), and read back with the signature checked. One table of
// kits and what reading and verifying each must say; then the pack -> read -> unpack -> LoadKit
// round trip, and what PackKit and UnpackKit refuse.
#include "brennix/kit/kit_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "brennix/download/tests/hex_record.h"
#include "brennix/kit/minisign.h"
#include "brennix/kit/tests/kit_test_support.h"

namespace {

using namespace kittest;
using json = nlohmann::json;

const std::string kEndOfFile = ":00000001FF\r\n";

// A one-segment HEX file: 16 bytes from first at paragraph segment.
std::string SegmentHex(uint16_t segment, uint8_t first) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(first + i));
  return HexRecord(0x02, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)}) +
         HexRecord(0x00, 0, data) + kEndOfFile;
}

// The fixture kit: a description naming a file beside it and one in a subfolder, the latter
// spelt as a Windows desk writes it (backslash, other case) and carried as the disk spells it.
void WriteFixtureKit(const CScratch& folder) {
  folder.Write("kit/a.hex", SegmentHex(0x1000, 0x00));
  folder.Write("kit/fw/Grün.hex", SegmentHex(0x2000, 0x40));
  folder.Write("kit/kit.inf",
               "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\n"
               "File=FW\\Grün.hex\r\n");
}

CFlashKit LoadFixtureKit(const CScratch& folder) {
  CKitRequest request;
  request.folder = folder.Dir() + "kit/";
  request.name = "kit.inf";
  return LoadKit(request);
}

CKitPackOptions Options() {
  CKitPackOptions o;
  o.version = "4.2";
  o.notes = "line B, panel rev C";
  o.host = "desk-7";
  o.now = CUtcMs(std::chrono::milliseconds(1797507780123));  // 2026-12-17T11:43:00.123Z
  return o;
}

std::string Sha256Of(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// One entry of an archive the test writes by hand.
struct CEntry {
  std::string name;
  std::string bytes;
  bool symlink = false;  // a symbolic link to bytes instead of a file
};

// A manifest of format 1 listing files (name and bytes; the description is the first).
std::string ManifestFor(const std::vector<CEntry>& files, int format = 1,
                        const std::string& notes = "") {
  json list = json::array();
  for (const CEntry& f : files) {
    list.push_back({{"name", f.name}, {"size", f.bytes.size()}, {"sha256", Sha256Of(f.bytes)}});
  }
  return json{{"format", format},        {"version", "1"}, {"notes", notes},
              {"made", "2026-12-17T11:43:00.123Z"}, {"host", "bench"},
              {"description", files.empty() ? "" : files[0].name}, {"files", list}}
      .dump(2);
}

void WriteTar(const std::string& path, const std::vector<CEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const CEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.bytes.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    }
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    if (!e.symlink && !e.bytes.empty()) {
      EXPECT_EQ(archive_write_data(a, e.bytes.data(), e.bytes.size()),
                static_cast<la_ssize_t>(e.bytes.size()));
    }
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

const std::string kDescription = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\n";
const std::string kHex = SegmentHex(0x1000, 0x00);

// A hand-made kit: the description and a.hex, then what each case adds, under a manifest
// listing listed (by default the same entries).
std::function<void(const std::string&)> HandMade(std::vector<CEntry> extra,
                                                 std::vector<CEntry> listed = {},
                                                 bool withManifest = true, int format = 1,
                                                 size_t notesBytes = 0) {
  return [=](const std::string& path) {
    std::vector<CEntry> entries = {{"kit.inf", kDescription}, {"a.hex", kHex}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::vector<CEntry> files = listed.empty() ? entries : listed;
    std::vector<CEntry> all;
    std::string manifest = ManifestFor(files, format, "NOTES");
    // Long notes put in after dump(), which takes seconds over megabytes in a sanitized build.
    if (notesBytes > 0) manifest.replace(manifest.find("NOTES"), 5, std::string(notesBytes, 'n'));
    if (withManifest) all.push_back({"manifest.json", manifest});
    all.insert(all.end(), entries.begin(), entries.end());
    WriteTar(path, all);
  };
}

// count small files beside the description and a.hex, each listed in the manifest.
std::vector<CEntry> ManyFiles(int count) {
  std::vector<CEntry> files;
  for (int i = 0; i < count; ++i) files.push_back({"many/" + std::to_string(i) + ".bin", "x"});
  return files;
}

enum class KSign { kNone, kTrusted, kOther, kTrustedLegacy };
enum class KAfter { kNothing, kChangeHexByte, kCutInsideHex, kEditTrustedComment };

// The kit as its maker would send it: packed, or written by hand (make), then signed, then what
// happened on the way. Returns the kit file's path.
std::string MakeCase(const CScratch& scratch, const std::function<void(const std::string&)>& make,
                     KSign sign, KAfter after, const CKeyPair& trusted, const CKeyPair& other) {
  const std::string path = scratch.Dir() + "case.brxkit";
  if (make) {
    make(path);
  } else {
    WriteFixtureKit(scratch);
    std::string why;
    EXPECT_TRUE(PackKit(LoadFixtureKit(scratch), Options(), path, why)) << why;
  }
  if (sign == KSign::kTrusted || sign == KSign::kTrustedLegacy) {
    Sign(trusted, path, "kit 4.2 for line B", sign == KSign::kTrustedLegacy);
  } else if (sign == KSign::kOther) {
    Sign(other, path, "kit 4.2 for line B");
  }
  std::string bytes = ReadAll(path);
  // Every fixture's a.hex begins with this record (segment 1000h); the byte changed or cut is
  // inside that file's data in the archive.
  const size_t hexAt = bytes.find(":020000021000");
  if (after == KAfter::kChangeHexByte) {
    EXPECT_NE(hexAt, std::string::npos);
    bytes[hexAt + 9] = '2';  // segment 1000h becomes 2000h
    WriteAll(path, bytes);
  } else if (after == KAfter::kCutInsideHex) {
    EXPECT_NE(hexAt, std::string::npos);
    WriteAll(path, bytes.substr(0, hexAt + 10));
  } else if (after == KAfter::kEditTrustedComment) {
    std::string sig = ReadAll(path + ".minisig");
    const size_t at = sig.find("kit 4.2 for line B");
    EXPECT_NE(at, std::string::npos) << sig;
    sig.replace(at, 18, "kit 4.3 for line B");
    WriteAll(path + ".minisig", sig);
  }
  return path;
}

TEST(KitFile, KitsAndWhatReadingAndVerifyingSay) {
  CScratch keys;
  const CKeyPair trusted = MakeKeyPair(keys.Dir(), "trusted");
  const CKeyPair other = MakeKeyPair(keys.Dir(), "other");
  std::vector<CMinisignKey> trustedKeys;
  std::string why;
  ASSERT_TRUE(LoadTrustedKeys({trusted.pub}, trustedKeys, why)) << why;

  // readError: a part of ReadKitFile's reason ("" : the kit reads); sigReason: the whole reason
  // of the signature check, %OTHER% standing for the other key's ID ("" : verified).
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;  // empty: PackKit's kit of the fixture
    KSign sign;
    KAfter after;
    std::string readError;
    std::string sigReason;
  } const cases[] = {
      {"good", {}, KSign::kTrusted, KAfter::kNothing, "", ""},
      {"legacy Ed signature", {}, KSign::kTrustedLegacy, KAfter::kNothing, "", ""},
      {"unsigned", {}, KSign::kNone, KAfter::kNothing, "", "no signature"},
      {"signed by another key", {}, KSign::kOther, KAfter::kNothing, "",
       "signed by key ID %OTHER%, which is not trusted"},
      {"a file changed after signing", {}, KSign::kTrusted, KAfter::kChangeHexByte,
       "holds \"a.hex\" with other bytes than its manifest.json's SHA-256 says",
       "the signature does not match the file"},
      {"a file changed after signing, legacy signature", {}, KSign::kTrustedLegacy,
       KAfter::kChangeHexByte, "with other bytes than its manifest.json's SHA-256 says",
       "the signature does not match the file"},
      {"truncated", {}, KSign::kTrusted, KAfter::kCutInsideHex, "is damaged or cut short",
       "the signature does not match the file"},
      {"changed trusted comment", {}, KSign::kTrusted, KAfter::kEditTrustedComment, "",
       "the trusted comment does not match its signature"},
      {"hand-made, as PackKit makes it", HandMade({}), KSign::kTrusted, KAfter::kNothing, "", ""},
      {"a file the manifest does not name",
       HandMade({{"extra.hex", kHex}}, {{"kit.inf", kDescription}, {"a.hex", kHex}}),
       KSign::kTrusted, KAfter::kNothing,
       "holds \"extra.hex\", which its manifest.json does not name", ""},
      {"a file the manifest names that the archive lacks",
       HandMade({}, {{"kit.inf", kDescription}, {"a.hex", kHex}, {"b.hex", kHex}}),
       KSign::kTrusted, KAfter::kNothing, "lacks \"b.hex\", which its manifest.json names", ""},
      {"..", HandMade({{"../evil.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "holds \"../evil.hex\" climbs out", ""},
      {".. deeper", HandMade({{"fw/../../evil.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "climbs out of the kit's folder", ""},
      {"rooted /", HandMade({{"/etc/evil.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "\"/etc/evil.hex\" is a rooted name", ""},
      {"rooted C:\\", HandMade({{"C:\\evil.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "\"C:\\evil.hex\" is a rooted name", ""},
      {"rooted \\\\", HandMade({{"\\\\host\\evil.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "is a rooted name", ""},
      {"backslash", HandMade({{"fw\\b.hex", kHex}}), KSign::kTrusted, KAfter::kNothing,
       "holds a backslash", ""},
      {"a name twice", HandMade({{"a.hex", kHex}}, {{"kit.inf", kDescription}, {"a.hex", kHex}}),
       KSign::kTrusted, KAfter::kNothing, "holds \"a.hex\" twice", ""},
      {"a symbolic link", HandMade({{"b.hex", "/etc/passwd", true}}), KSign::kTrusted,
       KAfter::kNothing, "\"b.hex\" as a link, a folder or a device", ""},
      {"no manifest", HandMade({}, {}, false), KSign::kTrusted, KAfter::kNothing,
       "holds no manifest.json", ""},
      {"a manifest of another format", HandMade({}, {}, true, 2), KSign::kTrusted,
       KAfter::kNothing, "its \"format\" is not 1", ""},
      {"1024 entries, the most a kit holds", HandMade(ManyFiles(1021)), KSign::kTrusted,
       KAfter::kNothing, "", ""},
      {"1025 entries", HandMade(ManyFiles(1022)), KSign::kTrusted, KAfter::kNothing,
       "holds more than 1024 entries", ""},
      {"a manifest over 4 MiB", HandMade({}, {}, true, 1, size_t{4} << 20), KSign::kTrusted,
       KAfter::kNothing, "has a manifest.json of more than 4 MiB", ""},
      {"a size that differs",
       HandMade({}, {{"kit.inf", kDescription}, {"a.hex", kHex + "\r\n"}}), KSign::kTrusted,
       KAfter::kNothing, std::to_string(kHex.size()) + " bytes where its manifest.json says " +
                             std::to_string(kHex.size() + 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CScratch scratch;
    const std::string path = MakeCase(scratch, c.make, c.sign, c.after, trusted, other);

    CKitContents contents;
    std::string readWhy;
    const bool read = ReadKitFile(path, contents, readWhy);
    if (c.readError.empty()) {
      EXPECT_TRUE(read) << readWhy;
      EXPECT_EQ(contents.sha256, Sha256Of(contents.manifest));
      EXPECT_EQ(contents.bytes.at("a.hex"), kHex);
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(readWhy.find(c.readError), std::string::npos) << readWhy;
      EXPECT_NE(readWhy.find(path), std::string::npos) << readWhy;
      EXPECT_TRUE(contents.bytes.empty() && contents.manifest.empty());
    }
    // The same bytes from memory (a release read from the factory database) read alike, the kit
    // named as the caller shows it.
    CKitContents fromMemory;
    std::string memoryWhy;
    EXPECT_EQ(ReadKitBytes(ReadAll(path), "<in memory>", fromMemory, memoryWhy), read);
    std::string sameWhy = readWhy;
    for (size_t at = sameWhy.find(path); at != std::string::npos; at = sameWhy.find(path, at)) {
      sameWhy.replace(at, path.size(), "<in memory>");
    }
    EXPECT_EQ(memoryWhy, sameWhy);
    EXPECT_EQ(fromMemory.sha256, contents.sha256);
    EXPECT_EQ(fromMemory.bytes, contents.bytes);

    const std::string sigText = fs::exists(path + ".minisig") ? ReadAll(path + ".minisig") : "";
    std::string sigReason = c.sigReason;
    if (size_t at = sigReason.find("%OTHER%"); at != std::string::npos) {
      sigReason.replace(at, 7, other.id);
    }
    const CSignatureCheck fromFile = VerifyMinisignFile(path, sigText, trustedKeys);
    const CSignatureCheck fromBytes = VerifyMinisign(ReadAll(path), sigText, trustedKeys);
    for (const CSignatureCheck& check : {fromFile, fromBytes}) {
      EXPECT_EQ(check.ok, sigReason.empty());
      EXPECT_EQ(check.reason, sigReason);
      if (check.ok) {
        EXPECT_EQ(check.keyIdHex, trusted.id);
        EXPECT_EQ(check.trustedComment, "kit 4.2 for line B");
      } else {
        EXPECT_EQ(check.trustedComment, "");
      }
    }
  }
}

TEST(KitFile, PackReadUnpackAndLoadGiveTheSameKit) {
  CScratch scratch;
  WriteFixtureKit(scratch);
  const CFlashKit original = LoadFixtureKit(scratch);
  ASSERT_TRUE(original.valid) << original.invalidReason;
  ASSERT_EQ(original.items.size(), 2u);
  const std::string path = scratch.Dir() + "out/line-b.brxkit";
  fs::create_directory(scratch.Dir() + "out");
  std::string why;
  ASSERT_TRUE(PackKit(original, Options(), path, why)) << why;
  // The temporary name is gone: only the kit file is in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.Dir() + "out"), fs::directory_iterator()),
            1);

  CKitContents contents;
  ASSERT_TRUE(ReadKitFile(path, contents, why)) << why;
  EXPECT_EQ(contents.format, 1);
  EXPECT_EQ(contents.version, "4.2");
  EXPECT_EQ(contents.notes, "line B, panel rev C");
  EXPECT_EQ(contents.host, "desk-7");
  EXPECT_EQ(contents.made, "2026-12-17T11:43:00.123Z");
  EXPECT_EQ(contents.description, "kit.inf");
  EXPECT_EQ(contents.sha256, Sha256Of(contents.manifest));
  const std::vector<std::string> names = {"kit.inf", "a.hex", "fw/Grün.hex"};
  ASSERT_EQ(contents.files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string disk = ReadAll(scratch.Dir() + "kit/" + names[i]);
    EXPECT_EQ(contents.files[i].name, names[i]);
    EXPECT_EQ(contents.files[i].size, disk.size());
    EXPECT_EQ(contents.files[i].sha256, Sha256Of(disk));
    EXPECT_EQ(contents.bytes.at(names[i]), disk);
  }
  EXPECT_EQ(contents.bytes.size(), names.size());
  // The manifest as a reader of another program sees it.
  const json manifest = json::parse(contents.manifest);
  EXPECT_EQ(manifest.at("format"), 1);
  EXPECT_EQ(manifest.at("files").size(), names.size());
  EXPECT_EQ(manifest.at("description"), "kit.inf");

  const std::string unpacked = scratch.Dir() + "unpacked";
  ASSERT_TRUE(UnpackKit(contents, unpacked, why)) << why;
  struct stat info {};
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"", 0700}, {"/fw", 0700}, {"/kit.inf", 0600}, {"/fw/Grün.hex", 0600}}) {
    ASSERT_EQ(stat((unpacked + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, mode) << name;
  }
  CKitRequest request;
  request.folder = unpacked + "/";
  request.name = contents.description;
  const CFlashKit again = LoadKit(request);
  ASSERT_TRUE(again.valid) << again.invalidReason;
  ASSERT_EQ(again.items.size(), original.items.size());
  for (size_t i = 0; i < again.items.size(); ++i) {
    EXPECT_TRUE(again.items[i].Sent()) << i;
    EXPECT_FALSE(again.items[i].image.empty()) << i;
    EXPECT_EQ(again.items[i].image, original.items[i].image) << i;
  }

  // Packing again over the kit file replaces it with the same manifest.
  ASSERT_TRUE(PackKit(original, Options(), path, why)) << why;
  CKitContents repacked;
  ASSERT_TRUE(ReadKitFile(path, repacked, why)) << why;
  EXPECT_EQ(repacked.sha256, contents.sha256);
}

TEST(KitFile, PackRefusesKitsThatCannotTravel) {
  const std::string version = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n";
  struct Case {
    const char* label;
    std::string description;
    std::string why;  // a part of PackKit's reason
  } const cases[] = {
      {"a file outside the description's folder", version + "File=..\\outside.hex\r\n",
       "outside.hex lies outside the description's folder"},
      {"a missing file", version + "File=a.hex\r\nFile=gone.hex\r\n",
       "gone.hex, which its description names, was not found"},
      {"an invalid description", "[Version]\r\nClass=Other\r\n", "its description is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CScratch scratch;
    scratch.Write("outside.hex", kHex);
    scratch.Write("kit/a.hex", kHex);
    scratch.Write("kit/kit.inf", c.description);
    CKitRequest request;
    request.folder = scratch.Dir() + "kit/";
    request.name = "kit.inf";
    const std::string path = scratch.Dir() + "kit.brxkit";
    std::string why;
    EXPECT_FALSE(PackKit(LoadKit(request), Options(), path, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(path));
    // No temporary file left beside it: only the two fixture entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.Dir()), fs::directory_iterator()), 2);
  }
}

TEST(KitFile, UnpackFollowsNoLinkAndTakesOnlyAnEmptyPrivateFolder) {
  CScratch scratch;
  WriteFixtureKit(scratch);
  const std::string path = scratch.Dir() + "kit.brxkit";
  std::string why;
  ASSERT_TRUE(PackKit(LoadFixtureKit(scratch), Options(), path, why)) << why;
  CKitContents contents;
  ASSERT_TRUE(ReadKitFile(path, contents, why)) << why;

  fs::create_directory(scratch.Dir() + "elsewhere");
  fs::create_directory_symlink(scratch.Dir() + "elsewhere", scratch.Dir() + "link");
  EXPECT_FALSE(UnpackKit(contents, scratch.Dir() + "link", why));
  EXPECT_NE(why.find("a symbolic link is not followed"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(scratch.Dir() + "elsewhere"));

  fs::create_directory(scratch.Dir() + "open");
  fs::permissions(scratch.Dir() + "open", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec);
  EXPECT_FALSE(UnpackKit(contents, scratch.Dir() + "open", why));
  EXPECT_NE(why.find("private folder"), std::string::npos) << why;

  fs::create_directory(scratch.Dir() + "used");
  fs::permissions(scratch.Dir() + "used", fs::perms::owner_all);
  scratch.Write("used/old.hex", kHex);
  EXPECT_FALSE(UnpackKit(contents, scratch.Dir() + "used", why));
  EXPECT_NE(why.find("is not empty"), std::string::npos) << why;
}

}  // namespace
