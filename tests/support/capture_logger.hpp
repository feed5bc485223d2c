#pragma once
// A logger for tests: records every line (level, target, message) so a test can assert on what
// was logged. install() makes a fresh one the global logger (replacing any earlier one) with the
// maximum level Debug; TRACE records are dropped as the file logger drops them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace quorvane::testing {

struct CapturedLine {
  core::log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger : public core::log::Logger {
 public:
  // Installs a fresh CaptureLogger as the global logger and sets the maximum level to Debug.
  static std::shared_ptr<CaptureLogger> install();

  bool enabled(core::log::Level level) const override;
  void log(const core::log::Record& record) override;
  void flush() override {}

  std::vector<CapturedLine> lines() const;
  // Substring search over the messages.
  bool contains(std::string_view substring) const;
  // Waits until a message containing substring was logged, at most timeout.
  bool wait_for(std::string_view substring, std::chrono::milliseconds timeout) const;
  std::size_t count(std::string_view substring) const;
  void clear();

 private:
  bool contains_locked(std::string_view substring) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedLine> lines_;
};

}  // namespace quorvane::testing
