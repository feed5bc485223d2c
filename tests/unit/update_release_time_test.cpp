// The publication time as the update banner shows it, and the RFC 3339 text it is read from.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "update/release_time.hpp"

namespace quorvane::update {
namespace {

struct TextCase {
  OffsetDateTime time;
  std::string_view text;
};

// offset_seconds is signed, and a positive value prints with '+': 7200 gives +02:00:00.
OffsetDateTime at(std::int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                  unsigned second, std::uint32_t nanosecond, std::int32_t offset) {
  OffsetDateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.nanosecond = nanosecond;
  t.offset_seconds = offset;
  return t;
}

// The year is padded to four digits and gets '+' past 9999 or '-' when negative; month and day
// take two digits, the hour is not padded. The fraction drops trailing zeros but keeps at least
// one digit: 250,000,000 ns prints .25, 1 ns prints .000000001, and 0 prints .0. The offset always
// prints as sign, hours, minutes and seconds.
TEST(ReleaseTimeText, KeepsOffsetTrimsFractionAndPadsOnlyWhatIsPadded) {
  const std::array cases{
      TextCase{at(2026, 3, 1, 8, 5, 0, 0, 0), "2026-03-01 8:05:00.0 +00:00:00"},
      TextCase{at(2026, 3, 1, 10, 5, 0, 250'000'000, 7200), "2026-03-01 10:05:00.25 +02:00:00"},
      TextCase{at(2026, 3, 1, 0, 0, 1, 1, 0), "2026-03-01 0:00:01.000000001 +00:00:00"},
      TextCase{at(12026, 12, 31, 23, 59, 59, 999'999'999, 0),
               "+12026-12-31 23:59:59.999999999 +00:00:00"},
      TextCase{at(10000, 1, 1, 0, 0, 0, 0, 0), "+10000-01-01 0:00:00.0 +00:00:00"},
      TextCase{at(9999, 1, 1, 0, 0, 0, 0, 0), "9999-01-01 0:00:00.0 +00:00:00"},
      TextCase{at(33, 1, 1, 0, 0, 0, 0, 0), "0033-01-01 0:00:00.0 +00:00:00"},
      TextCase{at(-5, 1, 1, 0, 0, 0, 0, 0), "-0005-01-01 0:00:00.0 +00:00:00"},
      TextCase{at(2026, 3, 1, 8, 5, 0, 120'000, -(9 * 3600 + 30 * 60)),
               "2026-03-01 8:05:00.00012 -09:30:00"},
      TextCase{at(2026, 3, 1, 8, 5, 0, 0, 5 * 3600 + 45 * 60 + 30),
               "2026-03-01 8:05:00.0 +05:45:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_time_text(c.time), c.text);
}

struct ParseCase {
  std::string_view rfc3339;
  std::string_view text;  // empty: refused
};

// T, t or a space may separate date and time, and Z or z means a zero offset. -00:00 comes back as
// +00:00:00. A fraction past nine digits is cut, not rounded: .1234567891 keeps 123456789. Feb 29
// is checked against the year. Hour 24, month 13, a one-digit or 24-hour offset, a bare '.', a
// missing offset and trailing text are refused.
TEST(ReleaseTimeParse, ReadsRfc3339AndRefusesWhatIsNotADate) {
  const std::array cases{
      ParseCase{"2026-03-01T08:05:00Z", "2026-03-01 8:05:00.0 +00:00:00"},
      ParseCase{"2026-03-01T10:05:00.25+02:00", "2026-03-01 10:05:00.25 +02:00:00"},
      ParseCase{"2026-03-01t10:05:00.250z", "2026-03-01 10:05:00.25 +00:00:00"},
      ParseCase{"2026-03-01 10:05:00-00:00", "2026-03-01 10:05:00.0 +00:00:00"},
      ParseCase{"2026-03-01T10:05:00.000000001-05:30", "2026-03-01 10:05:00.000000001 -05:30:00"},
      ParseCase{"2026-03-01T10:05:00.1234567891+01:00", "2026-03-01 10:05:00.123456789 +01:00:00"},
      ParseCase{"2024-02-29T00:00:00Z", "2024-02-29 0:00:00.0 +00:00:00"},
      ParseCase{"2026-02-29T00:00:00Z", ""},
      ParseCase{"2026-13-01T00:00:00Z", ""},
      ParseCase{"2026-03-01T24:00:00Z", ""},
      ParseCase{"2026-03-01T10:05:00", ""},  // no offset
      ParseCase{"2026-03-01T10:05:00.Z", ""},
      ParseCase{"2026-03-01T10:05:00+2:00", ""},
      ParseCase{"2026-03-01T10:05:00+24:00", ""},
      ParseCase{"2026-03-01", ""},
      ParseCase{"2026-03-01T10:05:00Z trailing", ""},
      ParseCase{"", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.rfc3339);
    if (c.text.empty()) {
      EXPECT_FALSE(parsed) << c.rfc3339;
    } else {
      ASSERT_TRUE(parsed) << c.rfc3339 << ": " << parsed.error();
      EXPECT_EQ(release_time_text(*parsed), c.text) << c.rfc3339;
    }
  }
}

}  // namespace
}  // namespace quorvane::update
