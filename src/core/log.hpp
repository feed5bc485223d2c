#pragma once
// The process-wide logging facility: one global logger, a global maximum level, and records of
// level, target (the module path of the caller) and message. Records above the maximum level are
// never formed. Any thread may log.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::core::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Contract: log() and flush() may be called from any thread at the same time.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the global logger and returns the one it replaces. The program installs one logger
// before any other thread exists and never replaces it; tests swap in a capturing logger.
std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger);
void set_max_level(Level level);
Level max_level();

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(max_level());
}

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// core::log::warn(target, "format {}", args...) and its siblings: at() with the level in the name.
template <Level L>
struct AtLevel {
  template <class... Args>
  void operator()(std::string_view target, fmt::format_string<Args...> format,
                  Args&&... args) const {
    at(L, target, format, std::forward<Args>(args)...);
  }
};
// Named as the functions they stand for.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr AtLevel<Level::Error> error{};
inline constexpr AtLevel<Level::Warn> warn{};
inline constexpr AtLevel<Level::Info> info{};
inline constexpr AtLevel<Level::Debug> debug{};
inline constexpr AtLevel<Level::Trace> trace{};
// NOLINTEND(readability-identifier-naming)

// Targets: the module paths that the log lines carry.
namespace target {
inline constexpr std::string_view kMain = "quorvane";
inline constexpr std::string_view kLib = "quorvane_lib";
inline constexpr std::string_view kPoller = "quorvane_lib::network::poller";
inline constexpr std::string_view kApiClient = "quorvane_lib::network::api_client";
inline constexpr std::string_view kPrinting = "quorvane_lib::printing";
inline constexpr std::string_view kSpooler = "quorvane_lib::printing::spooler";
inline constexpr std::string_view kZplRaw = "quorvane_lib::printing::zpl_raw";
inline constexpr std::string_view kPdfRenderer = "quorvane_lib::printing::pdf_renderer";
inline constexpr std::string_view kEscposRenderer = "quorvane_lib::printing::escpos_renderer";
inline constexpr std::string_view kShell = "quorvane_lib::shell";
inline constexpr std::string_view kTray = "quorvane_lib::shell::tray";
}  // namespace target

}  // namespace quorvane::core::log
