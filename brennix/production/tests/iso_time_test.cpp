// The one time module: the records', the log's and a report's times read and written through
// Howard Hinnant's date; what is no time (or no such day) is refused.
#include "brennix/production/iso_time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::milliseconds;

// Each case gives the text, the zones it may carry and the UTC text it must read as, or nullptr
// when it must be refused. Under kUtc only a Z or a bare date passes. Under kAny an offset is
// subtracted and a time without one reads as UTC, but a bare date is refused: 00:30:00-05:30 reads
// as 06:00:00Z.
TEST(IsoTime, TimesReadAsTheInstantTheyName) {
  const struct {
    const char* text;
    IsoZones zones;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2026-12-17T11:43:00.123Z", IsoZones::kUtc, "2026-12-17T11:43:00.123Z"},
      {"2026-12-17T11:43:00.1Z", IsoZones::kUtc, "2026-12-17T11:43:00.100Z"},
      {"2026-12-17T11:43Z", IsoZones::kUtc, "2026-12-17T11:43:00.000Z"},
      {"2026-12-17", IsoZones::kUtc, "2026-12-17T00:00:00.000Z"},
      {"2028-02-29", IsoZones::kUtc, "2028-02-29T00:00:00.000Z"},
      {"2026-12-16T21:05:09+01:00", IsoZones::kAny, "2026-12-16T20:05:09.000Z"},
      {"2026-12-17T00:30:00-05:30", IsoZones::kAny, "2026-12-17T06:00:00.000Z"},
      {"2026-12-16T21:05:09Z", IsoZones::kAny, "2026-12-16T21:05:09.000Z"},
      {"2026-12-16T21:05:09", IsoZones::kAny, "2026-12-16T21:05:09.000Z"},
      {"2026-12-17T10:00:00+01:00", IsoZones::kUtc, nullptr},  // a report's days are UTC
      {"2026-12-17T10:00:00", IsoZones::kUtc, nullptr},
      {"2026-12-17", IsoZones::kAny, nullptr},
      {"2026-02-30", IsoZones::kUtc, nullptr},
      {"2026-13-01T00:00:00Z", IsoZones::kAny, nullptr},
      {"2026-12-17T24:00:00Z", IsoZones::kAny, nullptr},
      {"2026-12-17T11:60:00Z", IsoZones::kAny, nullptr},
      {"2026-12-17T11:43:00Zjunk", IsoZones::kAny, nullptr},
      {"2026-12-17T11:43:00+25:00", IsoZones::kAny, nullptr},
      {"2026-12-17T11:43:00+01:75", IsoZones::kAny, nullptr},
      {"2026-12-17T11:43:00+0100", IsoZones::kAny, nullptr},
      {"yesterday", IsoZones::kUtc, nullptr},
      {"", IsoZones::kAny, nullptr},
  };
  for (const auto& c : cases) {
    const auto at = ParseIsoTime(c.text, c.zones);
    if (!c.utc) {
      // The streamed message is built only when the expectation fails, that is only when at holds
      // a value, so *at is never read from an empty optional.
      EXPECT_FALSE(at.has_value()) << c.text << " read as " << UtcText(*at);
      continue;
    }
    // ASSERT leaves the test on a refusal, so the *at below always has a value.
    ASSERT_TRUE(at.has_value()) << c.text;
    EXPECT_EQ(UtcText(*at), c.utc) << c.text;
  }
}

TEST(IsoTime, TheRecordsTimesRoundTrip) {
  // The cases are the epoch's first instant, a leap day's last millisecond and a single trailing
  // millisecond. Each must print back exactly as it was read.
  for (const char* text : {"1970-01-01T00:00:00.000Z", "2026-12-17T11:43:00.123Z",
                           "2028-02-29T23:59:59.999Z", "2099-12-31T00:00:00.001Z"}) {
    const auto at = ParseIsoTime(text, IsoZones::kUtc);
    ASSERT_TRUE(at.has_value()) << text;
    EXPECT_EQ(UtcText(*at), text);
    // The first 13 characters are the date and the hour, as in "2026-12-17T11".
    EXPECT_EQ(UtcHourText(*at), std::string(text, 13));
  }
  // The current time must come out in the same millisecond UTC form that kUtc reads, or it would
  // not round-trip.
  const std::string now = UtcNowText();
  ASSERT_TRUE(ParseIsoTime(now, IsoZones::kUtc).has_value()) << now;
  EXPECT_EQ(UtcText(*ParseIsoTime(now, IsoZones::kUtc)), now);
}

TEST(IsoTime, TheLogsLocalTimesCarryTheirOffset) {
  const struct {
    int offsetMinutes;
    const char* text;
  } cases[] = {{60, "2026-12-16T21:05:09+01:00"}, {0, "2026-12-16T21:05:09+00:00"},
               {-330, "2026-12-16T21:05:09-05:30"}, {345, "2026-12-16T21:05:09+05:45"}};
  for (const auto& c : cases) {
    const std::string text = LocalTimeText(2026, 12, 16, 21, 5, 9, c.offsetMinutes);
    EXPECT_EQ(text, c.text);
    const auto at = ParseIsoTime(text, IsoZones::kAny);
    ASSERT_TRUE(at.has_value()) << text;
    // The same wall time read as UTC. For +01:00, 21:05:09+01:00 is 20:05:09Z, and adding the 60
    // minutes gives back 21:05:09Z.
    const auto local = ParseIsoTime("2026-12-16T21:05:09Z", IsoZones::kAny);
    EXPECT_EQ(*at + std::chrono::minutes(c.offsetMinutes), *local) << text;
  }
}

}  // namespace
