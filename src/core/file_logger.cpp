#include "core/file_logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "core/ascii.hpp"
#include "core/debug_quoted.hpp"
#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/time_text.hpp"
#include "core/utf8.hpp"

namespace quorvane::core {
namespace {

// Printable ASCII without the backslash: written as it stands.
bool is_plain_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == U'\n') {
      out += '\n';
      out += kContinuationIndent;
    } else {
      // U+2028 and U+2029 end a line in some viewers.
      append_escaped_char(out, c,
                          c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029);
    }
    text.remove_prefix(decoded->length);
  }
}

}  // namespace

void append_log_message(std::string& out, std::string_view message) {
  if (is_plain_ascii(message)) {
    out += message;
  } else {
    append_escaped(out, message);
  }
}

std::string format_log_line(const core::log::Record& record) {
  std::string line;
  line.reserve(40 + record.target.size() + record.message.size());
  line += '[';
  line += log_time_text();
  line += "] ";
  line += core::log::level_name(record.level);
  line += ' ';
  line += record.target;
  line += " - ";
  append_log_message(line, record.message);
  line += '\n';
  return line;
}

std::string log_start_message(const std::filesystem::path& path) {
  return fmt::format("Quorvane gestartet — Log: {}", path.string());
}

namespace {

// Keeps the file at path as "<path>.1", replacing the one kept before; only a regular file is
// kept (a symbolic link is never renamed into the place of the kept log).
void keep_previous(const std::filesystem::path& path) {
  std::filesystem::path previous = path;
  previous += kPreviousLogSuffix;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::rename(path.c_str(), previous.c_str()) == 0) {
    // Logs of earlier versions were readable by everyone.
    ::chmod(previous.c_str(), 0600);
  }
}

// Appending: every line lands at the end, also after someone else emptied the file.
std::expected<int, std::string> open_log(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // An existing file keeps its mode through O_CREAT.
    ::fchmod(fd, 0600);
    return fd;
  }
  const int err = errno;
  struct stat st {};
  if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(symlink_refused_text(path));
  }
  return std::unexpected(io_error_text(err));
}

}  // namespace

FileLogger::FileLogger(int fd, std::filesystem::path path, std::uint64_t rotate_bytes)
    : fd_(fd), path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<FileLogger>, std::string> FileLogger::open(
    const std::filesystem::path& path, std::uint64_t rotate_bytes) {
  // The log of the run before, a crashed one perhaps, is kept for one more start. When it
  // cannot be kept the file is emptied all the same.
  keep_previous(path);
  auto fd = open_log(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_shared<FileLogger>(*fd, path, rotate_bytes);
}

void FileLogger::rotate() {
  keep_previous(path_);
  if (auto fd = open_log(path_)) {
    ::close(fd_);
    fd_ = *fd;
  } else if (::ftruncate(fd_, 0) != 0) {
    // Neither a new file nor an emptied one: the lines stop here rather than fill the disk.
    ::close(fd_);
    fd_ = -1;
    return;
  }
  written_ = 0;
  const std::string start = format_log_line(core::log::Record{
      core::log::Level::Info, core::log::target::kMain, log_start_message(path_)});
  if (write_all(fd_, start) == 0) written_ += start.size();
}

bool FileLogger::enabled(core::log::Level level) const { return level != core::log::Level::Trace; }

void FileLogger::log(const core::log::Record& record) {
  if (!enabled(record.level)) return;
  std::lock_guard lock(mutex_);
  // The time is read under the lock so that the lines of the file are in time order.
  // A failed write loses its line; the logger has nowhere to report that.
  const std::string line = format_log_line(record);
  if (!path_.empty() && written_ > 0 && written_ + line.size() > rotate_bytes_) rotate();
  if (fd_ < 0) return;
  if (write_all(fd_, line) == 0) written_ += line.size();
}

void FileLogger::flush() { std::lock_guard lock(mutex_); }

bool StderrLogger::enabled(core::log::Level level) const {
  return static_cast<int>(level) <= static_cast<int>(level_);
}

void StderrLogger::log(const core::log::Record& record) {
  if (!enabled(record.level)) return;
  std::lock_guard lock(mutex_);
  (void)write_all(STDERR_FILENO, format_log_line(record));
}

void StderrLogger::flush() { std::lock_guard lock(mutex_); }

core::log::Level parse_log_filter(std::optional<std::string_view> value) {
  if (!value) return core::log::Level::Error;
  static constexpr std::pair<std::string_view, core::log::Level> kNames[] = {
      {"error", core::log::Level::Error}, {"warn", core::log::Level::Warn},
      {"info", core::log::Level::Info},   {"debug", core::log::Level::Debug},
      {"trace", core::log::Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_ascii_case(*value, name)) return level;
  }
  return core::log::Level::Error;
}

void install_fallback_logger() {
  const char* env = std::getenv("QUORVANE_LOG");
  const core::log::Level level =
      parse_log_filter(env ? std::optional<std::string_view>(env) : std::nullopt);
  core::log::set_logger(std::make_shared<StderrLogger>(level));
  core::log::set_max_level(level);
}

std::string log_tail_of(std::string_view text, std::size_t max_lines) {
  std::deque<std::string_view> lines;
  auto keep = [&](std::string_view line) {
    lines.push_back(line);
    if (lines.size() > max_lines) lines.pop_front();
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      keep(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    keep(line);
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string read_log_tail(const ConfigStore& store) {
  std::filesystem::path folder = config_path(store).parent_path();
  if (folder.empty()) folder = ".";
  const auto text = read_own_file(folder / kLogFileName);
  if (!text || !is_valid_utf8(*text)) return std::string(kLogNotFound);
  return log_tail_of(*text);
}

}  // namespace quorvane::core
