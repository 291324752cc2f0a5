// The verifier against keys and signatures that Debian's minisign makes: the key ID as minisign
// prints it, which key files and folders are trusted, and signature texts that are not
// minisign's format. (The kit table in kit_file_test checks what each signed kit says.)
#include "brennix/kit/minisign.h"

#include <sodium.h>

#include "brennix/kit/tests/kit_test_support.h"

namespace {

using namespace kittest;

// The key ID is checked against two outputs of minisign itself: the one MakeKeyPair cut from the
// public key's comment line, and the one minisign -V prints when it refuses a signature made by
// another key.
TEST(Minisign, KeyIdIsPrintedAsMinisignPrintsIt) {
  CScratch scratch;
  const CKeyPair pair = MakeKeyPair(scratch.Dir(), "k");
  std::vector<CMinisignKey> keys;
  std::string why;
  ASSERT_TRUE(LoadTrustedKeys({pair.pub}, keys, why)) << why;
  ASSERT_EQ(keys.size(), 1u);
  // KeyIdHex must give exactly the text minisign wrote into the .pub comment; any other case or
  // byte order fails here.
  EXPECT_EQ(KeyIdHex(keys[0].keyId), pair.id);
  EXPECT_EQ(keys[0].source, pair.pub);

  // minisign -V names the signature's key ID too, when it meets another key's signature.
  const CKeyPair other = MakeKeyPair(scratch.Dir(), "o");
  scratch.Write("f.bin", "payload");
  Sign(other, scratch.Dir() + "f.bin", "c");
  const std::string out = scratch.Dir() + "verify.txt";
  // Checked against pair's key, other's signature must be refused, so the exit code is not 0;
  // RunMinisign sends both stdout and stderr into verify.txt, where the printed key ID is looked
  // for below.
  EXPECT_NE(RunMinisign({"-V", "-p", pair.pub, "-m", scratch.Dir() + "f.bin"}, out), 0);
  const std::string said = ReadAll(out);
  const CSignatureCheck check =
      VerifyMinisign("payload", ReadAll(scratch.Dir() + "f.bin.minisig"), keys);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.keyIdHex, other.id);
  EXPECT_NE(said.find(check.keyIdHex), std::string::npos) << said;
  // The refusal names the signing key's ID although that key was never loaded, so the ID is taken
  // from the signature itself.
  EXPECT_EQ(check.reason, "signed by key ID " + other.id + ", which is not trusted");
}

TEST(Minisign, TrustedKeysFromFilesAndFolders) {
  CScratch scratch;
  fs::create_directory(scratch.Dir() + "keys");
  fs::create_directory(scratch.Dir() + "none");
  const CKeyPair a = MakeKeyPair(scratch.Dir() + "keys/", "a");
  const CKeyPair b = MakeKeyPair(scratch.Dir() + "keys/", "b");
  // c lies outside keys/, so only the cases that name c.pub load it.
  const CKeyPair c = MakeKeyPair(scratch.Dir(), "c");
  // Secret keys lie in keys/ too: only the .pub files are read.
  scratch.Write("bad.pub", "untrusted comment: not a key\nRWQ=\n");
  // b's key under another name, and a different key with a's ID.
  fs::copy_file(b.pub, scratch.Dir() + "b-again.pub");
  // This text is replaced below; clash.pub ends up holding a's key ID with c's public key.
  std::string clash = ReadAll(c.pub);
  {
    std::vector<CMinisignKey> parsed;
    std::string why;
    ASSERT_TRUE(LoadTrustedKeys({a.pub, c.pub}, parsed, why)) << why;
    // The base64 line of c carrying a's key ID: "Ed" + a's ID + c's key.
    uint8_t packed[42] = {'E', 'd'};
    std::copy(parsed[0].keyId.begin(), parsed[0].keyId.end(), packed + 2);
    std::copy(parsed[1].publicKey.begin(), parsed[1].publicKey.end(), packed + 10);
    // sodium_base64_ENCODED_LEN counts the closing NUL, so b64 can be turned into a std::string as
    // a C string.
    char b64[sodium_base64_ENCODED_LEN(42, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, packed, sizeof packed, sodium_base64_VARIANT_ORIGINAL);
    clash = "untrusted comment: minisign public key\n" + std::string(b64) + "\n";
  }
  scratch.Write("clash.pub", clash);

  struct Case {
    const char* label;
    std::vector<std::string> paths;  // below the scratch folder
    std::vector<std::string> ids;    // the keys' IDs in order; empty: refused
    std::string why;                 // a part of the refusal
  } const cases[] = {
      {"a folder: its .pub files in name order", {"keys"}, {a.id, b.id}, ""},
      {"files and a folder", {"c.pub", "keys"}, {c.id, a.id, b.id}, ""},
      {"one key twice counts once", {"keys", "b-again.pub"}, {a.id, b.id}, ""},
      {"a folder without keys", {"none"}, {}, "holds no .pub key"},
      {"a file that is no key", {"keys", "bad.pub"}, {}, "bad.pub is not a minisign public key"},
      {"a secret key named as trusted", {"keys/a.key"}, {}, "is not a minisign public key"},
      {"a missing file", {"gone.pub"}, {}, "gone.pub cannot be opened"},
      {"two keys with one ID", {"keys", "clash.pub"}, {}, "are different keys with one key ID"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.label);
    std::vector<std::string> paths;
    for (const std::string& p : t.paths) paths.push_back(scratch.Dir() + p);
    std::vector<CMinisignKey> keys;
    std::string why;
    const bool loaded = LoadTrustedKeys(paths, keys, why);
    // Each case expects the load to succeed exactly when it lists IDs; an empty list marks a
    // refusal.
    EXPECT_EQ(loaded, !t.ids.empty()) << why;
    if (!loaded) {
      EXPECT_NE(why.find(t.why), std::string::npos) << why;
      // A refused load must not hand back the keys read before the bad path.
      EXPECT_TRUE(keys.empty());
      continue;
    }
    std::vector<std::string> ids;
    for (const CMinisignKey& k : keys) ids.push_back(KeyIdHex(k.keyId));
    // The IDs are compared in order, so a folder's files must come in name order and a repeated
    // key must appear once.
    EXPECT_EQ(ids, t.ids);
  }
}

// The untouched signature is verified first, so every later refusal comes from the changed text,
// not from the key or the payload.
TEST(Minisign, SignatureTextsThatAreNotMinisignsFormat) {
  CScratch scratch;
  const CKeyPair pair = MakeKeyPair(scratch.Dir(), "k");
  scratch.Write("f.bin", "payload");
  Sign(pair, scratch.Dir() + "f.bin", "the comment");
  std::vector<CMinisignKey> keys;
  std::string why;
  ASSERT_TRUE(LoadTrustedKeys({pair.pub}, keys, why)) << why;
  const std::string good = ReadAll(scratch.Dir() + "f.bin.minisig");
  ASSERT_TRUE(VerifyMinisign("payload", good, keys).ok);

  std::vector<std::string> lines;
  // Lines are split on '\n' only, and a last line without one would be dropped; minisign's four
  // lines are the untrusted comment, the signature, the trusted comment and its signature.
  for (size_t start = 0, end; (end = good.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(good.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 4u) << good;
  auto join = [](const std::vector<std::string>& l, const std::string& eol) {
    std::string text;
    for (const std::string& line : l) text += line + eol;
    return text;
  };
  // The signature line with its algorithm changed to one minisign never writes ("EX").
  std::string otherAlgorithm;
  {
    // 74 bytes: 2 bytes of algorithm, an 8-byte key ID and a 64-byte signature; setting packed[1]
    // to 'X' changes only the algorithm, to "EX".
    uint8_t packed[74];
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(packed, sizeof packed, lines[1].data(), lines[1].size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    packed[1] = 'X';
    char b64[sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, packed, sizeof packed, sodium_base64_VARIANT_ORIGINAL);
    // Only the signature line differs, so the refusal can only be about the algorithm.
    otherAlgorithm = join({lines[0], b64, lines[2], lines[3]}, "\n");
  }

  // The format errors share this prefix; empty or blank text gives "no signature" without it.
  const std::string damaged = "the signature is not in minisign's format: ";
  struct Case {
    const char* label;
    std::string sigText;
    std::string reason;  // "" : verified
  } const cases[] = {
      {"CR LF line ends", join(lines, "\r\n"), ""},
      {"empty", "", "no signature"},
      {"blank lines", "\n \n", "no signature"},
      {"no untrusted comment", join({lines[1], lines[2], lines[3]}, "\n"),
       damaged + "its first line is not \"untrusted comment: ...\""},
      {"a cut signature line", join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]}, "\n"),
       damaged + "its second line is not a signature in base64"},
      {"another algorithm", otherAlgorithm,
       damaged + "its algorithm is neither Ed25519 nor Ed25519 over BLAKE2b-512"},
      {"no trusted comment", join({lines[0], lines[1]}, "\n"),
       damaged + "it has no \"trusted comment: ...\" line"},
      {"a cut global signature", join({lines[0], lines[1], lines[2], "AAAA"}, "\n"),
       damaged + "its last line is not the trusted comment's signature in base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CSignatureCheck check = VerifyMinisign("payload", c.sigText, keys);
    // The reason is compared whole, so a refusal with any other wording, or a pass with a reason,
    // fails the case.
    EXPECT_EQ(check.ok, c.reason.empty());
    EXPECT_EQ(check.reason, c.reason);
  }
}

}  // namespace
