// Times as the project writes and reads them, ISO 8601, through Howard Hinnant's date
// (<date/date.h>, header only; no time zone database: every zone here is UTC or a fixed offset).
// - the records' times, UTC to the millisecond: "2026-12-17T11:43:00.123Z";
// - the production log's times, local with their offset: "2026-12-16T21:05:09+01:00";
// - a report's bounds: a day ("2026-12-17", its 00:00 UTC) or a UTC time;
// - PostgreSQL's timestamptz, which the factory's queries hand back in the records' form.
// Platform-free (the Windows flavour writes the log's times through it); any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// A point in time to the millisecond, UTC.
using CUtcMs = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// Which zones ParseIsoTime takes.
enum class IsoZones {
  kUtc,  // a day alone, or a time ending in 'Z' (a report's bound: its days are UTC days)
  kAny,  // a time ending in 'Z', in an offset ("+01:00") or in nothing (taken as UTC)
};

// "2026-12-17T11:43:00.123Z": at as the records write a time.
std::string UtcText(CUtcMs at);

// "2026-12-17T11": the UTC hour at falls in (the page's units per hour).
std::string UtcHourText(CUtcMs at);

// The time now, as UtcText writes it.
std::string UtcNowText();

// "2026-12-16T21:05:09+01:00": a local date and time to the second and the local offset from
// UTC in minutes (east positive), as the production log writes its times.
std::string LocalTimeText(int year, int month, int day, int hour, int minute, int second,
                          int offsetMinutes);

// text read as a point in time: "YYYY-MM-DDTHH:MM[:SS[.fff]]" and a zone as zones allows (with
// kUtc also "YYYY-MM-DD", that day's 00:00 UTC). Seconds' decimals beyond the millisecond are
// cut. Absent when text is no such time, a day that does not exist (2026-02-30) included, or
// holds anything after it.
std::optional<CUtcMs> ParseIsoTime(const std::string& text, IsoZones zones);
