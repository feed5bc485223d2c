/*
 * Formats a system-clock time as local date and time text; each formatter splits the time into
 * calendar fields plus milliseconds through local().
 */
#include "core/time_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quorvane::core {
namespace {

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime local(TimePoint t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  // E.g. -1500 ms gives secs -1 and ms -500, corrected to secs -2 and ms 500: 1969-12-31
  // 23:59:58.500 UTC.
  if (ms < 0) {  // times before 1970 round towards the earlier second
    secs -= seconds(1);
    ms += 1000;
  }
  LocalTime out;
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  // The re-entrant form, so threads formatting at once do not share one static result.
  localtime_r(&tt, &out.tm);
  out.millis = static_cast<int>(ms);
  return out;
}

}  // namespace

std::string log_time_text(TimePoint t) {
  const LocalTime l = local(t);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", l.tm.tm_year + 1900,
                     l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec,
                     l.millis);
}

std::string clock_time_text(TimePoint t) {
  const LocalTime l = local(t);
  return fmt::format("{:02}:{:02}:{:02}", l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

std::string date_time_text(TimePoint t) {
  const LocalTime l = local(t);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", l.tm.tm_mday, l.tm.tm_mon + 1,
                     l.tm.tm_year + 1900, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

}  // namespace quorvane::core
