#pragma once
// The loggers the program entry installs: FileLogger on the run's log file, or the fallback
// logger on the standard error stream when that file cannot be opened. Both write the line
// "[{local time}] {LEVEL} {target} - {message}\n".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/log.hpp"

namespace quorvane::core {

inline constexpr std::string_view kLogFileName = "quorvane.log";
// The log of the previous run: the log file's name with this appended.
inline constexpr std::string_view kPreviousLogSuffix = ".1";
inline constexpr std::string_view kLogNotFound = "Log-Datei nicht gefunden";

// What starts every continuation line of a message that spans several lines.
inline constexpr std::string_view kContinuationIndent = "  ";

// One line of the log, including its final "\n". A message keeps its line breaks, and each
// line after the first starts with kContinuationIndent, so that only a record starts a line at
// its first column: outside text (job titles, printer names, the service's answers) can never
// pass for a record of its own. Nor can it send the terminal that shows the log a command: the
// other C0 controls, DEL, the C1 controls and U+2028/U+2029 are written \0 \t \r or
// \u{hex}, bytes that are no UTF-8 as \x{hex}, and a backslash as \\, so that every escape
// reads one way only. Everything else is written unchanged.
std::string format_log_line(const core::log::Record& record);
// Appends message to out in that form.
void append_log_message(std::string& out, std::string_view message);

// A log file that reaches this size is kept as "<path>.1" and started anew, so that nothing
// that floods the log can fill the disk.
inline constexpr std::uint64_t kLogRotateBytes = 16ull << 20;

// The line that starts the log of a run, and every file the log goes on in.
std::string log_start_message(const std::filesystem::path& path);

// Writes every record up to DEBUG (TRACE is dropped) to an unbuffered file descriptor; one
// mutex keeps lines of different threads whole. Write errors are ignored line by line.
class FileLogger : public core::log::Logger {
 public:
  // Takes ownership of fd. Without a path the file is never rotated.
  explicit FileLogger(int fd, std::filesystem::path path = {},
                      std::uint64_t rotate_bytes = kLogRotateBytes);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Keeps an existing file as "<path>.1" (replacing the one kept before) and starts the file
  // empty (mode 0600), opened for appending. A symbolic link at path is refused, not followed.
  // Once rotate_bytes are written the file is kept as "<path>.1" in the same way and a new one
  // begins with the start line.
  [[nodiscard]] static std::expected<std::shared_ptr<FileLogger>, std::string> open(
      const std::filesystem::path& path, std::uint64_t rotate_bytes = kLogRotateBytes);

  bool enabled(core::log::Level level) const override;
  void log(const core::log::Record& record) override;
  void flush() override;

 private:
  void rotate();

  std::mutex mutex_;
  int fd_;
  std::filesystem::path path_;
  std::uint64_t rotate_bytes_;
  std::uint64_t written_ = 0;
};

// Writes to the standard error stream the records up to its level.
class StderrLogger : public core::log::Logger {
 public:
  explicit StderrLogger(core::log::Level level) : level_(level) {}

  bool enabled(core::log::Level level) const override;
  void log(const core::log::Record& record) override;
  void flush() override;

  core::log::Level level() const { return level_; }

 private:
  std::mutex mutex_;
  core::log::Level level_;
};

// The level filter of the fallback logger: "error", "warn", "info", "debug" or "trace"
// (any letter case); anything else, and no value, gives ERROR.
core::log::Level parse_log_filter(std::optional<std::string_view> value);

// Installs a StderrLogger whose level comes from the environment variable QUORVANE_LOG and sets
// the global maximum level to match.
void install_fallback_logger();

// The last 200 lines of quorvane.log in the data folder, joined with "\n", or
// "Log-Datei nicht gefunden" when the file cannot be read as UTF-8 text.
std::string read_log_tail(const ConfigStore& store);

// The tail rule on its own: lines end at "\n" (a "\r" before it goes with it), a non-empty
// final piece is a line, the last max_lines lines are joined with "\n".
std::string log_tail_of(std::string_view text, std::size_t max_lines = 200);

}  // namespace quorvane::core
