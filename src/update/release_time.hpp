#pragma once
// The publication time of an update: a civil date and time with the UTC offset it was written
// with. It is shown in that offset, never converted to local time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::update {

struct OffsetDateTime {
  std::int32_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanosecond = 0;  // 0..999'999'999
  std::int32_t offset_seconds = 0;
};

// RFC 3339 "2026-03-01T10:05:00.25+02:00" (or "Z"; "t", "z" and a blank as separator allowed).
// Digits of the fraction beyond nanoseconds are dropped. Fails on any other form and on a date
// or time that does not exist.
[[nodiscard]] std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

// "2026-03-01 10:05:00.25 +02:00:00": the year with at least four digits and a sign when it is
// outside 0..9999, the hour unpadded, the nanoseconds without trailing zeros (at least one
// digit), the offset signed with hours, minutes and seconds.
std::string release_time_text(const OffsetDateTime& time);

}  // namespace quorvane::update
