#pragma once
// Local date and time as the log, the status view and printed pages show them.

#include <chrono>
#include <string>

namespace quorvane::core {

using TimePoint = std::chrono::system_clock::time_point;

// "%Y-%m-%d %H:%M:%S%.3f", e.g. "2026-03-05 08:07:06.045".
std::string log_time_text(TimePoint t = std::chrono::system_clock::now());
// "%H:%M:%S", e.g. "08:07:06".
std::string clock_time_text(TimePoint t = std::chrono::system_clock::now());
// "%d.%m.%Y %H:%M:%S", e.g. "05.03.2026 08:07:06".
std::string date_time_text(TimePoint t = std::chrono::system_clock::now());

}  // namespace quorvane::core
