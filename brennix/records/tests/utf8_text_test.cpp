// The one UTF-8 cleaner: valid text unchanged, each invalid sequence one U+FFFD.
#include "brennix/records/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidUtf8, EachInvalidSequenceBecomesOneReplacementCharacter) {
  // U+FFFD encoded in UTF-8: the replacement that each invalid sequence in the cases below turns
  // into.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "plain ' \" \\ text", "plain ' \" \\ text"},
      {"two, three and four bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a NUL is valid UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"two lone continuation bytes", "a\x80\xBFz", "a" + r + r + "z"},
      {"bytes that never start UTF-8", "\xFF\xC0\xF5", r + r + r},
      {"an overlong slash", "\xC0\xAF", r},
      {"an overlong NUL", "\xC0\x80", r},
      {"an overlong three-byte form", "\xE0\x80\xAF", r},
      {"a surrogate", "\xED\xA0\x80", r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r},
      {"a three-byte start cut by ASCII", "\xE2\x82(", r + "("},
      {"a three-byte start cut by the end", "\xE2\x82", r},
      {"a four-byte start cut by the end", "x\xF0\x9F\x98", "x" + r},
      {"Latin-1 text", "caf\xE9 cr\xE8me", "caf" + r + " cr" + r + "me"},
      {"a bad byte between good ones", "bad \xFF byte", "bad " + r + " byte"},
  };
  // EXPECT rather than ASSERT, so every case runs even when one fails, and a failure names its
  // case through `what`.
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.what;
}

// JSON shows outside text as CSV and PostgreSQL do: every string, keys and nested ones too,
// cleaned by the one rule above.
TEST(ValidUtf8, JsonCleansEveryStringByTheSameRule) {
  const std::string bad = "\xED\xA0\x80 and \xC0\xAF";
  // The invalid text sits in a top-level value, in an object nested in an array, and in a key, so
  // all three places must be cleaned.
  nlohmann::json j = {{"target_line", bad}, {"items", {{{"file", bad}}}}, {bad, 1}};
  // nlohmann's parse throws on invalid UTF-8 in a string, so getting past this parse already shows
  // that the dump is valid.
  const nlohmann::json back = nlohmann::json::parse(DumpValidJson(j));
  EXPECT_EQ(back["target_line"], ValidUtf8(bad));
  EXPECT_EQ(back["items"][0]["file"], ValidUtf8(bad));
  // Looking the key up by its cleaned form shows that keys follow the same
  // one-replacement-per-sequence rule as values.
  EXPECT_EQ(back[ValidUtf8(bad)], 1);
  // ordered_json is a different type, so DumpValidJson must accept it too.
  nlohmann::ordered_json line = {{"message", bad}};
  EXPECT_EQ(nlohmann::json::parse(DumpValidJson(line))["message"], ValidUtf8(bad));
}

}  // namespace
