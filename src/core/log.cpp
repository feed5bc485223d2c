/*
 * Holds one global logger in a shared-pointer slot guarded by a mutex, and the maximum level in an
 * atomic that callers read without locking. write copies the pointer under the lock and calls the
 * logger after releasing it, so a concurrent set_logger never waits on a slow logger and cannot
 * destroy the one in use.
 */
#include "core/log.hpp"

#include <mutex>

namespace quorvane::core::log {
namespace {

// Error until set_max_level runs, so only errors pass before start-up raises it.
std::atomic<int> g_max_level{static_cast<int>(Level::Error)};

std::mutex& logger_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Logger>& logger_slot() {
  // Allocated once and never deleted, so the slot still exists for logging during static
  // destruction.
  static std::shared_ptr<Logger>* slot = new std::shared_ptr<Logger>();
  return *slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators.
  return "TRACE";
}

std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(logger_mutex());
  return std::exchange(logger_slot(), std::move(logger));
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(logger_mutex());
    logger = logger_slot();
  }
  // The logger's own check comes on top of the global level that at() tested.
  if (logger && logger->enabled(level)) logger->log(Record{level, target, message});
}

}  // namespace quorvane::core::log
