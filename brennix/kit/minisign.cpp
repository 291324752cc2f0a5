/*
 * Parses minisign public keys and .minisig signature texts, then checks a file against them with
 * libsodium's Ed25519. LoadTrustedKeys builds the key list from key files or folders of .pub files
 * and refuses two different keys that share one key ID. Both verify functions go through Begin,
 * which parses the signature and finds its key by the 8-byte key ID, and then Finish. Finish
 * checks the file's signature first and the global signature over the signature plus the trusted
 * comment second. An "ED" signature covers the file's BLAKE2b-512 hash, which VerifyMinisignFile
 * computes in chunks; an "Ed" one covers the whole file in memory.
 */
#include "brennix/kit/minisign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brennix/kit/sodium_ready.h"
#include "brennix/production/flash_kit.h"

namespace {

namespace fs = std::filesystem;

const std::string kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so the stored comment starts after it.
const std::string kTrusted = "trusted comment: ";

// The text's lines without their line ends (LF or CR LF: a signature copied through Windows).
std::vector<std::string> LinesOf(const std::string& text) {
  // A final newline gives no empty last line, because the loop ends at text's end. "a\r\n\nb"
  // gives "a", "", "b": blank lines in the middle are kept.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string TrimmedRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// base64 (the original alphabet, padded, as minisign writes it) of exactly size bytes.
bool Base64Exactly(const std::string& text, uint8_t* out, size_t size) {
  size_t length = 0;
  const char* end = nullptr;
  // length == size refuses input that decodes to fewer bytes, and end at text's end refuses
  // trailing characters. With no ignore set, inner whitespace fails too. For 74 bytes that is
  // exactly 100 characters.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size && end == text.data() + text.size();
}

struct CSignature {
  bool prehashed = true;  // "ED": the file's BLAKE2b-512 is signed; "Ed": the file itself
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};
};

// sigText read as a .minisig file; reason says what is not in its place.
bool ParseSignature(const std::string& sigText, CSignature& sig, std::string& reason) {
  std::vector<std::string> lines = LinesOf(sigText);
  while (!lines.empty() && TrimmedRight(lines.back()).empty()) lines.pop_back();
  if (lines.empty()) {
    reason = "no signature";
    return false;
  }
  const std::string damaged = "the signature is not in minisign's format: ";
  if (lines[0].compare(0, kUntrusted.size(), kUntrusted) != 0) {
    reason = damaged + "its first line is not \"untrusted comment: ...\"";
    return false;
  }
  // The algorithm's 2 bytes, the key ID's 8 and the Ed25519 signature's 64.
  uint8_t packed[2 + 8 + 64];
  if (lines.size() < 2 || !Base64Exactly(TrimmedRight(lines[1]), packed, sizeof packed)) {
    reason = damaged + "its second line is not a signature in base64";
    return false;
  }
  if (packed[0] == 'E' && packed[1] == 'D') {
    sig.prehashed = true;
  } else if (packed[0] == 'E' && packed[1] == 'd') {
    sig.prehashed = false;
  } else {
    reason = damaged + "its algorithm is neither Ed25519 nor Ed25519 over BLAKE2b-512";
    return false;
  }
  std::copy(packed + 2, packed + 10, sig.keyId.begin());
  std::copy(packed + 10, packed + sizeof packed, sig.signature.begin());
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || lines[2].compare(0, kTrusted.size(), kTrusted) != 0) {
    reason = damaged + "it has no \"trusted comment: ...\" line";
    return false;
  }
  // Not trimmed: the global signature covers the comment's exact bytes, trailing spaces included.
  sig.trustedComment = lines[2].substr(kTrusted.size());
  if (!Base64Exactly(TrimmedRight(lines[3]), sig.globalSignature.data(),
                     sig.globalSignature.size())) {
    reason = damaged + "its last line is not the trusted comment's signature in base64";
    return false;
  }
  return true;
}

const CMinisignKey* KeyFor(const std::array<uint8_t, 8>& keyId,
                           const std::vector<CMinisignKey>& keys) {
  for (const CMinisignKey& key : keys) {
    // The first key with the ID is taken; LoadTrustedKeys keeps at most one key per ID.
    if (key.keyId == keyId) return &key;
  }
  return nullptr;
}

// The check once the signed message is known (the file's hash or the file).
CSignatureCheck Finish(const CSignature& sig, const CMinisignKey& key, const uint8_t* message,
                       size_t size) {
  CSignatureCheck check;
  check.keyIdHex = KeyIdHex(sig.keyId);
  // The file's signature is checked first, so a changed file is reported as such even when the
  // comment's signature also fails.
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.publicKey.data()) !=
      0) {
    check.reason = "the signature does not match the file";
    return check;
  }
  // The global signature's message is the 64 signature bytes followed by the trusted comment's
  // text.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature.data(),
                                  reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                                  key.publicKey.data()) != 0) {
    check.reason = "the trusted comment does not match its signature";
    return check;
  }
  check.ok = true;
  // The comment is returned only after both signatures hold.
  check.trustedComment = sig.trustedComment;
  return check;
}

// Parses sigText and finds its key; false with check filled in when either fails.
bool Begin(const std::string& sigText, const std::vector<CMinisignKey>& keys, CSignature& sig,
           const CMinisignKey*& key, CSignatureCheck& check) {
  SodiumReady();
  if (!ParseSignature(sigText, sig, check.reason)) return false;
  // Set before the key lookup, so a refusal can name the untrusted key ID.
  check.keyIdHex = KeyIdHex(sig.keyId);
  key = KeyFor(sig.keyId, keys);
  if (!key) {
    check.reason = "signed by key ID " + check.keyIdHex + ", which is not trusted";
    return false;
  }
  return true;
}

std::string SystemWords(const char* call, int error) {
  return std::string("(") + call + ": " + std::strerror(error) + ", errno " +
         std::to_string(error) + ")";
}

bool ReadText(const std::string& path, std::string& text, std::string& why) {
  // Opened in binary mode so CR LF and other bytes reach the caller unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = Printable(path) + " cannot be opened";
    return false;
  }
  std::ostringstream bytes;
  // An empty file inserts nothing, which sets bytes' failbit: only the file's state counts.
  if (in.peek() != std::ifstream::traits_type::eof()) bytes << in.rdbuf();
  // Only bad() counts as failure: the failbit that peek sets at end of file is normal.
  if (in.bad()) {
    why = Printable(path) + " cannot be read";
    return false;
  }
  text = bytes.str();
  return true;
}

}  // namespace

std::string KeyIdHex(const std::array<uint8_t, 8>& keyId) {
  uint64_t number = 0;
  // The bytes are little-endian: the last array byte is the most significant. Eight bytes 01 00
  // ... 00 give the number 1, printed "1".
  for (auto b = keyId.rbegin(); b != keyId.rend(); ++b) number = (number << 8) | *b;
  // minisign prints the number with PRIX64 and no width: an ID below 2^60 has fewer than 16
  // digits, and a technician compares the two texts.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%" PRIX64, number);
  return hex;
}

bool ParseMinisignKey(const std::string& text, const std::string& source, CMinisignKey& key,
                      std::string& why) {
  std::vector<std::string> lines = LinesOf(text);
  // All blank lines go and the untrusted comment is optional, so exactly one line, the key, must
  // remain.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return TrimmedRight(l).empty(); }),
              lines.end());
  if (!lines.empty() && lines[0].compare(0, kUntrusted.size(), kUntrusted) == 0) {
    lines.erase(lines.begin());
  }
  // The algorithm's 2 bytes, the key ID's 8 and the 32-byte public key; only "Ed" is accepted for
  // keys.
  uint8_t packed[2 + 8 + 32];
  if (lines.size() != 1 || !Base64Exactly(TrimmedRight(lines[0]), packed, sizeof packed) ||
      packed[0] != 'E' || packed[1] != 'd') {
    why = Printable(source) + " is not a minisign public key (an \"untrusted comment:\" line and "
                              "an Ed25519 key in base64)";
    return false;
  }
  std::copy(packed + 2, packed + 10, key.keyId.begin());
  std::copy(packed + 10, packed + sizeof packed, key.publicKey.begin());
  key.source = source;
  return true;
}

bool LoadTrustedKeys(const std::vector<std::string>& paths, std::vector<CMinisignKey>& keys,
                     std::string& why) {
  // It works on a copy, so a failure leaves keys as they were; keys already there still count in
  // the duplicate check.
  std::vector<CMinisignKey> found = keys;
  for (const std::string& path : paths) {
    std::error_code ec;
    std::vector<std::string> files;
    // A path that is not a directory, including a missing one, is read as a key file, and ReadText
    // reports the failure.
    if (fs::is_directory(path, ec)) {
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".pub" && it->is_regular_file(ec)) {
          files.push_back(it->path().string());
        }
      }
      if (ec) {
        why = "The key folder " + Printable(path) + " cannot be listed (" + ec.message() + ")";
        return false;
      }
      if (files.empty()) {
        why = "The key folder " + Printable(path) + " holds no .pub key";
        return false;
      }
      // Sorted, so keys load in the same order on every run, and a duplicate-ID refusal names the
      // same pair of files each time.
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(path);
    }
    for (const std::string& file : files) {
      std::string text;
      CMinisignKey key;
      if (!ReadText(file, text, why) || !ParseMinisignKey(text, file, key, why)) {
        why = "The trusted key " + why;
        return false;
      }
      const CMinisignKey* same = KeyFor(key.keyId, found);
      // The same key found twice under one ID is kept once without complaint; two different keys
      // sharing an ID are refused.
      if (same && same->publicKey != key.publicKey) {
        why = "The trusted keys " + Printable(same->source) + " and " + Printable(file) +
              " are different keys with one key ID " + KeyIdHex(key.keyId) +
              "; keep only the right one";
        return false;
      }
      if (!same) found.push_back(std::move(key));
    }
  }
  keys = std::move(found);
  return true;
}

CSignatureCheck VerifyMinisign(const std::string& fileBytes, const std::string& sigText,
                               const std::vector<CMinisignKey>& keys) {
  CSignatureCheck check;
  CSignature sig;
  const CMinisignKey* key = nullptr;
  if (!Begin(sigText, keys, sig, key, check)) return check;
  const auto* bytes = reinterpret_cast<const uint8_t*>(fileBytes.data());
  if (!sig.prehashed) return Finish(sig, *key, bytes, fileBytes.size());
  // crypto_generichash_BYTES_MAX is 64 bytes, the BLAKE2b-512 output that an "ED" signature
  // covers.
  uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, fileBytes.size(), nullptr, 0);
  return Finish(sig, *key, hash, sizeof hash);
}

CSignatureCheck VerifyMinisignFile(const std::string& path, const std::string& sigText,
                                   const std::vector<CMinisignKey>& keys) {
  CSignatureCheck check;
  CSignature sig;
  const CMinisignKey* key = nullptr;
  if (!Begin(sigText, keys, sig, key, check)) return check;
  if (!sig.prehashed) {
    std::string bytes;
    // An "Ed" signature needs the whole file as the message, so it is read into memory.
    if (!ReadText(path, bytes, check.reason)) return check;
    return Finish(sig, *key, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    check.reason = Printable(path) + " cannot be opened " + SystemWords("open", errno);
    return check;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // 64 KiB chunks keep memory constant whatever the file's size.
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      crypto_generichash_update(&state, chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // EINTR retries the read; any other error closes the descriptor before returning.
    if (errno == EINTR) continue;
    check.reason = Printable(path) + " cannot be read " + SystemWords("read", errno);
    close(fd);
    return check;
  }
  close(fd);
  uint8_t hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  return Finish(sig, *key, hash, sizeof hash);
}
