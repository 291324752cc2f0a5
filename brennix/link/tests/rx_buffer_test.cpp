// The receive-buffer rules: when a request is met, what it takes, what it leaves, and how a
// received line is cleaned.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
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

const TakeCase kTakeCases[] = {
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

TEST(RxBuffer, RequestsTakeExactlyWhatTheyAskFor) {
  const auto& cases = kTakeCases;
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

// ---- CRxBuffer: the engines' buffer ----

Bytes Repeat(char c, size_t n) { return Bytes(n, uint8_t(c)); }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// What the buffer holds, taken out whole.
Bytes Contents(CRxBuffer& buffer) {
  Bytes out;
  buffer.Take(out, 0, false);
  return out;
}

TEST(RxBufferBound, TheSameRequestsAsThePlainRules) {
  for (const auto& c : kTakeCases) {
    SCOPED_TRACE(c.name);
    CRxBuffer buffer;
    buffer.Append(c.buffer.data(), c.buffer.size());
    ASSERT_EQ(buffer.RequestMet(c.count, c.lineMode), c.met);
    if (!c.met) continue;
    Bytes out = {9, 9};
    buffer.Take(out, c.count, c.lineMode);
    EXPECT_EQ(out, c.taken);
    EXPECT_EQ(Contents(buffer), c.left);
  }
}

TEST(RxBufferBound, KeepsWhatALineOrTheWaitingRequestNeedsAndCountsTheRest) {
  constexpr size_t kLine = LINK_MAX_LINE_CHARS;
  constexpr size_t kMax = CRxBuffer::kMaxKept;
  // Lines of 1024 bytes (1023 'y', CR), one more than is kept: none of them too long.
  Bytes lines;
  while (lines.size() <= kMax) {
    const Bytes line = Join({Repeat('y', 1023), B("\r")});
    lines.insert(lines.end(), line.begin(), line.end());
  }
  struct Case {
    const char* name;
    size_t waitingCount;
    bool waitingLine;
    Bytes received;
    Bytes kept;  // what the buffer then holds
  } cases[] = {
      {"a line without its end keeps its first bytes", 0, false, Repeat('a', kLine + 100),
       Repeat('a', kLine)},
      {"its end is kept, and the next line starts afresh", 0, false,
       Join({Repeat('a', kLine + 100), B("\r"), Repeat('b', 7)}),
       Join({Repeat('a', kLine), B("\r"), Repeat('b', 7)})},
      {"a NUL ends a line as well", 0, false, Join({Repeat('a', kLine + 5), Bytes{0}, B("z")}),
       Join({Repeat('a', kLine), Bytes{0}, B("z")})},
      {"a line request changes nothing", 3, true, Repeat('a', kLine + 100), Repeat('a', kLine)},
      {"a waiting count request keeps what it asked for", kLine + 100, false,
       Repeat('a', kLine + 100), Repeat('a', kLine + 100)},
      {"and only that", kLine + 100, false, Repeat('a', kLine + 150), Repeat('a', kLine + 100)},
      {"beyond the bound the oldest go", 0, false, lines,
       Bytes(lines.end() - static_cast<std::ptrdiff_t>(kMax), lines.end())},
      {"unless the waiting request needs them", lines.size(), false, lines, lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(1) << 30, size_t(4096), size_t(1)}) {
      SCOPED_TRACE(piece == size_t(1) << 30 ? "in one piece"
                                            : "in pieces of " + std::to_string(piece));
      CRxBuffer buffer;
      buffer.SetWaiting(c.waitingCount, c.waitingLine);
      for (size_t at = 0; at < c.received.size(); at += piece) {
        buffer.Append(c.received.data() + at, std::min(piece, c.received.size() - at));
      }
      EXPECT_EQ(buffer.Dropped(), c.received.size() - c.kept.size());
      EXPECT_TRUE(Contents(buffer) == c.kept) << "size " << c.kept.size();
    }
  }
}

TEST(RxBufferBound, ALineCutByTheBoundCleansToWhatTheWholeLineWould) {
  Bytes line = Join({B("\n"), Repeat('x', LINK_MAX_LINE_CHARS + 500), B("\r")});
  CRxBuffer buffer;
  buffer.Append(line.data(), line.size());
  ASSERT_TRUE(buffer.RequestMet(0, true));
  Bytes out;
  buffer.Take(out, 0, true);
  std::string bounded(out.begin(), out.end()), whole(line.begin(), line.end());
  CleanLine(bounded);
  CleanLine(whole);
  EXPECT_EQ(bounded, whole);
}

// A target that chatters while the host waits for its result line: 4 MiB without a line end,
// looked at for a line after every delivery as the engines do. The buffer never holds more than
// a line's worth, every byte beyond is counted, and each byte is searched once, not once per
// delivery.
TEST(RxBufferBound, NoiseDuringALineWaitStaysFlatAndIsSearchedOnce) {
  constexpr size_t kNoise = 4 << 20;
  CRxBuffer buffer;
  buffer.SetWaiting(0, true);
  const Bytes piece = Repeat('n', 512);
  size_t largest = 0;
  for (size_t sent = 0; sent < kNoise; sent += piece.size()) {
    buffer.Append(piece.data(), piece.size());
    ASSERT_FALSE(buffer.RequestMet(0, true));
    largest = std::max(largest, buffer.size());
  }
  EXPECT_EQ(largest, LINK_MAX_LINE_CHARS);
  EXPECT_EQ(buffer.Dropped(), kNoise - LINK_MAX_LINE_CHARS);
  EXPECT_EQ(buffer.Searched(), LINK_MAX_LINE_CHARS);
  const Bytes end = B("\r");
  buffer.Append(end.data(), end.size());
  EXPECT_EQ(buffer.FindLineEnd(), int(LINK_MAX_LINE_CHARS));
  EXPECT_EQ(buffer.Searched(), LINK_MAX_LINE_CHARS + 1);
}

// Random deliveries, requests and takes (seeded), small enough that the bound never acts:
// the buffer must always agree with the plain rules on a vector.
TEST(RxBufferBound, AgreesWithThePlainRulesStepByStep) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    CRxBuffer buffer;
    Bytes plain;
    for (int step = 0; step < 2000; ++step) {
      const unsigned what = random() % 3;
      if (what == 0) {
        Bytes bytes(random() % 40);
        // Mostly letters, now and then a CR or a NUL.
        for (uint8_t& b : bytes) {
          b = random() % 8 == 0 ? (random() % 2 ? '\r' : 0) : 'a' + random() % 26;
        }
        buffer.Append(bytes.data(), bytes.size());
        plain.insert(plain.end(), bytes.begin(), bytes.end());
      } else {
        const bool line = random() % 2 == 0;
        const size_t count = random() % 50;
        ASSERT_EQ(buffer.RequestMet(count, line), ReceiveRequestMet(plain, count, line)) << step;
        ASSERT_EQ(buffer.FindLineEnd(), FindLineEndIn(plain)) << step;
        if (what == 2 && ReceiveRequestMet(plain, count, line)) {
          Bytes got, expected;
          buffer.Take(got, count, line);
          TakeReceiveRequest(plain, expected, count, line);
          ASSERT_EQ(got, expected) << step;
        }
      }
      ASSERT_EQ(buffer.size(), plain.size()) << step;
    }
    EXPECT_EQ(buffer.Dropped(), 0u);
  }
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
