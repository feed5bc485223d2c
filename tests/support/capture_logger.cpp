/*
 * Captures log records in memory so tests can assert on them. install() makes a new instance the
 * global logger at level Debug. log() appends each record under the mutex and wakes waiters, and
 * every query reads the same list under that mutex. wait_for sleeps on the condition variable
 * until a message matches or the timeout passes.
 */
#include "support/capture_logger.hpp"

namespace quorvane::testing {

std::shared_ptr<CaptureLogger> CaptureLogger::install() {
  auto logger = std::make_shared<CaptureLogger>();
  core::log::set_logger(logger);
  core::log::set_max_level(core::log::Level::Debug);
  return logger;
}

bool CaptureLogger::enabled(core::log::Level level) const {
  // Only Trace is refused; every other level reaches log().
  return level != core::log::Level::Trace;
}

void CaptureLogger::log(const core::log::Record& record) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(
        CapturedLine{record.level, std::string(record.target), std::string(record.message)});
  }
  // Notified after the lock is released, so a woken wait_for can take the mutex at once.
  changed_.notify_all();
}

std::vector<CapturedLine> CaptureLogger::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// The caller must hold mutex_; both contains and the wait_for predicate, which runs with the lock
// held, use it.
bool CaptureLogger::contains_locked(std::string_view substring) const {
  for (const auto& line : lines_) {
    if (line.message.find(substring) != std::string::npos) return true;
  }
  return false;
}

bool CaptureLogger::contains(std::string_view substring) const {
  std::lock_guard lock(mutex_);
  return contains_locked(substring);
}

bool CaptureLogger::wait_for(std::string_view substring, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return contains_locked(substring); });
}

std::size_t CaptureLogger::count(std::string_view substring) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) {
    if (line.message.find(substring) != std::string::npos) ++n;
  }
  return n;
}

void CaptureLogger::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace quorvane::testing
