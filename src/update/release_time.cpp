/*
 * Parses RFC 3339 timestamps into OffsetDateTime and prints them back, with no time zone
 * conversion. parse_rfc3339 walks the text with one position through digits and literal, which
 * advance it only on success. It checks field ranges only once the whole text has been read.
 * release_time_text formats the fields in the offset they carry.
 */
#include "update/release_time.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quorvane::update {
namespace {

bool is_leap(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int32_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12 because it indexes the table; February has 29 days in leap years, for
  // example 2000 and 2024 but not 1900.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  // On failure pos is left unchanged, but out may hold a partial value.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("invalid RFC 3339 date and time \"{}\"", text));
  };
  OffsetDateTime t;
  std::size_t pos = 0;
  unsigned year = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, t.month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, t.day)) {
    return invalid();
  }
  t.year = static_cast<std::int32_t>(year);
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return invalid();
  }
  ++pos;
  if (!digits(text, pos, 2, t.hour) || !literal(text, pos, ':') ||
      !digits(text, pos, 2, t.minute) || !literal(text, pos, ':') ||
      !digits(text, pos, 2, t.second)) {
    return invalid();
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, which truncates rather than rounds; a short
      // fraction is scaled up afterwards, so ".25" gives 25 and then 250000000.
      if (count < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return invalid();
    for (std::size_t i = count; i < 9; ++i) t.nanosecond *= 10;
  }
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    unsigned hours = 0;
    unsigned minutes = 0;
    if (!digits(text, pos, 2, hours) || !literal(text, pos, ':') ||
        !digits(text, pos, 2, minutes) || hours > 23 || minutes > 59) {
      return invalid();
    }
    const auto offset = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
    // An offset written "-00:00" becomes zero and is printed back with a plus sign.
    t.offset_seconds = negative ? -offset : offset;
  } else {
    return invalid();
  }
  // Month is range-checked before days_in_month indexes its table, because || evaluates left to
  // right; a second of 60 is rejected.
  if (pos != text.size() || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return invalid();
  }
  return t;
}

std::string release_time_text(const OffsetDateTime& t) {
  std::string year;
  // Parsed years always have four digits, but a struct built elsewhere can hold -44, written
  // "-0044", or 12345, written "+12345".
  if (t.year >= 0 && t.year <= 9999) {
    year = fmt::format("{:04}", t.year);
  } else {
    year =
        fmt::format("{}{:04}", t.year < 0 ? '-' : '+', std::abs(static_cast<std::int64_t>(t.year)));
  }
  std::string fraction = fmt::format("{:09}", t.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // An offset of -5400 seconds is printed as "-01:30:00".
  const std::int64_t offset = std::abs(static_cast<std::int64_t>(t.offset_seconds));
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, t.month, t.day,
                     t.hour, t.minute, t.second, fraction, t.offset_seconds < 0 ? '-' : '+',
                     offset / 3600, offset / 60 % 60, offset % 60);
}

}  // namespace quorvane::update
