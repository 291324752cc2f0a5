// The receive-buffer rules: when a request is met, what it takes, what it leaves, and how a
// received line is cleaned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brennix/link/link_time.h"
#include "brennix/link/rx_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct TakeCase {
  const char* name;
  Bytes buffer;
  size_t count;
  bool lineMode;
  bool met;
  Bytes taken;  // only checked when met
  Bytes left;
};

TEST(RxBuffer, RequestsTakeExactlyWhatTheyAskFor) {
  const TakeCase cases[] = {
      {"one of three", {1, 2, 3}, 1, false, true, {1}, {2, 3}},
      {"all by count", {1, 2, 3}, 3, false, true, {1, 2, 3}, {}},
      {"count not there yet", {1, 2}, 3, false, false, {}, {1, 2}},
      {"count zero takes everything", {1, 2, 3}, 0, false, true, {1, 2, 3}, {}},
      {"count zero on empty", {}, 0, false, true, {}, {}},
      {"line with CR leaves the rest", B("OK\rX"), 0, true, true, B("OK\r"), B("X")},
      {"line ends at NUL", {'a', 0, 'b', '\r'}, 0, true, true, {'a', 0}, {'b', '\r'}},
      {"line ignores count", B("A\rBC"), 3, true, true, B("A\r"), B("BC")},
      {"line end is first byte", B("\rrest"), 0, true, true, B("\r"), B("rest")},
      {"no line end yet", B("success"), 0, true, false, {}, B("success")},
      {"LF is no line end", B("a\nb"), 0, true, false, {}, B("a\nb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.buffer;
    ASSERT_EQ(ReceiveRequestMet(buffer, c.count, c.lineMode), c.met);
    if (!c.met) continue;
    Bytes out = {9, 9};  // replaced, never appended to
    TakeReceiveRequest(buffer, out, c.count, c.lineMode);
    EXPECT_EQ(out, c.taken);
    EXPECT_EQ(buffer, c.left);
  }
}

TEST(RxBuffer, FindLineEndFindsFirstCrOrNul) {
  EXPECT_EQ(FindLineEndIn(B("")), -1);
  EXPECT_EQ(FindLineEndIn(B("abc\n")), -1);
  EXPECT_EQ(FindLineEndIn(B("ab\rc\r")), 2);
  EXPECT_EQ(FindLineEndIn(Bytes{'x', 'y', 0, '\r'}), 2);
}

TEST(RxBuffer, CleanLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\nFlash\r\r\r", "Flash\r"},
      {"a\r\nb\r\n", "a\rb\r"},
      {"\r\n\r", "\r"},  // the LF goes first, so the two CRs become one
      {"x\r\ry\r\r\rz", "x\ry\rz"},
      {"plain", "plain"},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    CleanLine(s);
    EXPECT_EQ(s, c.out) << "input size " << c.in.size();
  }
}

TEST(RxBuffer, CleanLineCutsBeforeCleaning) {
  // The cut counts the raw characters: LFs inside the first 32768 still count towards it.
  std::string s(LINK_MAX_LINE_CHARS - 1, 'a');
  s += "\nbbbb";
  CleanLine(s);
  EXPECT_EQ(s, std::string(LINK_MAX_LINE_CHARS - 1, 'a'));

  std::string big(LINK_MAX_LINE_CHARS + 100, 'z');
  CleanLine(big);
  EXPECT_EQ(big.size(), LINK_MAX_LINE_CHARS);
}

TEST(LinkTime, TestSettingIsClampedAndRestored) {
  EXPECT_EQ(LinkSecondMs(), 1000u);
  {
    CScopedLinkSecond scale(20);
    EXPECT_EQ(LinkSecondMs(), 20u);
    SetLinkSecondMsForTests(0);
    EXPECT_EQ(LinkSecondMs(), 1u);
    SetLinkSecondMsForTests(5000);
    EXPECT_EQ(LinkSecondMs(), 1000u);
    SetLinkSecondMsForTests(20);
  }
  EXPECT_EQ(LinkSecondMs(), 1000u);
}

}  // namespace
