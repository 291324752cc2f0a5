// Signatures of kit files in minisign's published format, verified with libsodium only: Ed25519
// (crypto_sign_verify_detached) over the file's BLAKE2b-512 (crypto_generichash; algorithm "ED")
// or, in the legacy form, over the file itself ("Ed"), and a global signature over the
// signature and its trusted comment. Keys and signatures are made with minisign itself; this
// side only verifies. POSIX file reading; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// One trusted public key.
struct CMinisignKey {
  std::array<uint8_t, 8> keyId{};       // as stored (little-endian)
  std::array<uint8_t, 32> publicKey{};  // Ed25519
  std::string source;                   // the file it came from, for messages
};

// What VerifyMinisign found. ok: a trusted key signed exactly these bytes and the trusted
// comment. reason (empty when ok) is one of "no signature", "signed by key ID X, which is not
// trusted", "the signature does not match the file", "the trusted comment does not match its
// signature", or says why the signature text is not minisign's format.
struct CSignatureCheck {
  bool ok = false;
  std::string keyIdHex;        // as minisign prints it (KeyIdHex); empty when the signature
                               // could not be read
  std::string trustedComment;  // the text after "trusted comment: "; shown only when ok
  std::string reason;
};

// The key ID as minisign prints it ("minisign public key EF49DDFB50763E9"): the 8 bytes read
// as a little-endian number, in upper-case hex without leading zeros.
std::string KeyIdHex(const std::array<uint8_t, 8>& keyId);

// Reads a public key from a minisign .pub file's text ("untrusted comment: ..." then the
// base64 line) or from the base64 line alone; source names it in why. False with why when it is
// not an Ed25519 key in that format.
bool ParseMinisignKey(const std::string& text, const std::string& source, CMinisignKey& key,
                      std::string& why);

// Appends the keys of paths to keys: a file is one .pub key, a folder gives every *.pub file in
// it (not below it), in name order. False with why (naming the path) when a path cannot be read,
// a key is not in minisign's format, a folder holds no .pub file, or two different keys carry
// one key ID; keys is then left as it was.
bool LoadTrustedKeys(const std::vector<std::string>& paths, std::vector<CMinisignKey>& keys,
                     std::string& why);

// Checks sigText (a .minisig file's text) over fileBytes with keys.
CSignatureCheck VerifyMinisign(const std::string& fileBytes, const std::string& sigText,
                               const std::vector<CMinisignKey>& keys);

// As above for the file at path, read in pieces for the prehashed form (a kit of hundreds of
// MiB is never held twice). A file that cannot be read gives a reason that names it.
CSignatureCheck VerifyMinisignFile(const std::string& path, const std::string& sigText,
                                   const std::vector<CMinisignKey>& keys);
