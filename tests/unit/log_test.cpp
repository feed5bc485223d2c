/*
 * Tests the logging layer. This covers FileLogger's line format, escaping, rotation, file modes
 * and behaviour under many threads, the fallback logger whose level comes from QUORVANE_LOG, the
 * capture logger, and the tail reader that returns the last 200 lines. Most tests open a
 * FileLogger in a scratch folder, install it globally with set_logger, and raise the maximum
 * level. They then read the file back and split each record with parse_line. TempFolder's TearDown
 * clears the global logger, so no logger outlives its folder.
 */
#include "core/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.hpp"
#include "core/file_logger.hpp"
#include "support/capture_logger.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void TearDown() override { core::log::set_logger(nullptr); }
  // Splits at each line feed. A final piece with no line feed gets "<no line feed>" appended, so a
  // missing line end shows up as a mismatch rather than passing unnoticed. Empty text yields no
  // lines.
  std::vector<std::string> file_lines(const fs::path& path) const {
    const std::string text = read_file(path).value_or("");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines.push_back(text.substr(start) + "<no line feed>");
        break;
      }
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  testing::ScratchFolder root_{"quorvane-log-test"};
};

// A line "[YYYY-MM-DD HH:MM:SS.mmm] LEVEL target - message", split into its parts.
struct ParsedLine {
  std::string level, target, message;
};

std::optional<ParsedLine> parse_line(std::string_view line) {
  // Each '9' in the shape must be a digit and every other character must match exactly. So
  // "[2026-01-01 00:00:00.000] " passes, but a letter anywhere in the time stamp fails.
  constexpr std::string_view kShape = "[9999-99-99 99:99:99.999] ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == '9' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  line.remove_prefix(kShape.size());
  const auto blank = line.find(' ');
  const auto dash = line.find(" - ");
  // The level ends at the first blank and the message starts after the first " - ". So "INFO
  // quorvane - a - b" splits into "INFO", "quorvane" and "a - b".
  if (blank == std::string_view::npos || dash == std::string_view::npos || dash <= blank)
    return std::nullopt;
  ParsedLine parsed{std::string(line.substr(0, blank)),
                    std::string(line.substr(blank + 1, dash - blank - 1)),
                    std::string(line.substr(dash + 3))};
  const bool level_ok = parsed.level == "ERROR" || parsed.level == "WARN" ||
                        parsed.level == "INFO" || parsed.level == "DEBUG";
  // Only the four levels the file writes are accepted, and the target must be a single word. This
  // keeps an indented continuation or forged text from parsing as a record.
  if (!level_ok || parsed.target.find(' ') != std::string::npos) return std::nullopt;
  return parsed;
}

using FileLoggerTest = TempFolder;

// Trace is neither formed nor written, so five calls must leave exactly four lines.
TEST_F(FileLoggerTest, WritesEachLevelButTraceInTheLineFormat) {
  const fs::path path = root_ / "quorvane.log";
  auto logger = FileLogger::open(path);
  ASSERT_TRUE(logger.has_value()) << logger.error();
  core::log::set_logger(*logger);
  core::log::set_max_level(core::log::Level::Debug);

  core::log::error(core::log::target::kPoller, "e {}", 1);
  core::log::warn(core::log::target::kLib, "w");
  core::log::info(core::log::target::kMain, "Quorvane gestartet — Log: {}", path.string());
  core::log::debug(core::log::target::kSpooler, "d");
  core::log::trace(core::log::target::kLib, "never formed");
  // Even a record that gets past the maximum level is dropped at TRACE.
  (*logger)->log(core::log::Record{core::log::Level::Trace, "x", "never written"});

  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  // The target constants appear in the file as qualified names, such as
  // quorvane_lib::network::poller for kPoller.
  const std::pair<std::string, std::string> expected[] = {
      {"ERROR quorvane_lib::network::poller", "e 1"},
      {"WARN quorvane_lib", "w"},
      {"INFO quorvane", "Quorvane gestartet — Log: " + path.string()},
      {"DEBUG quorvane_lib::printing::spooler", "d"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto parsed = parse_line(lines[i]);
    ASSERT_TRUE(parsed.has_value()) << lines[i];
    EXPECT_EQ(parsed->level + " " + parsed->target, expected[i].first);
    EXPECT_EQ(parsed->message, expected[i].second);
  }
  EXPECT_FALSE((*logger)->enabled(core::log::Level::Trace));
  EXPECT_TRUE((*logger)->enabled(core::log::Level::Debug));
}

struct EscapeCase {
  std::string_view what;
  std::string message;
  std::string written;
};

const EscapeCase kEscapeCases[] = {
    {"ordinary text", "Raw-Druck erfolgreich: 6 bytes an 'Zebra_ZD420'",
     "Raw-Druck erfolgreich: 6 bytes an 'Zebra_ZD420'"},
    {"umlauts, arrows and quoted texts", R"(→ Ergebnis: Err(SpoolerError("Größe x")))",
     R"(→ Ergebnis: Err(SpoolerError("Größe x")))"},
    {"the program's own lines, one per token", "Kasse: Verbunden als PC-1\nLager: Fehler - x",
     "Kasse: Verbunden als PC-1\n  Lager: Fehler - x"},
    {"a forged line", "doc='A\n[2026-01-01 00:00:00.000] ERROR quorvane - forged'",
     "doc='A\n  [2026-01-01 00:00:00.000] ERROR quorvane - forged'"},
    {"a break at the end", "A\n", "A\n  "},
    {"the other named controls", std::string("a\rb\tc\0d", 7), R"(a\rb\tc\0d)"},
    {"backslashes, so that no text reads as an escape", R"(Titel \n, \\server\x, \u{1b})",
     R"(Titel \\n, \\\\server\\x, \\u{1b})"},
    {"terminal commands", "\x1b[2J\x07\x7f", R"(\u{1b}[2J\u{7}\u{7f})"},
    {"C1 controls, not the no-break space", "x\xc2\x85y\xc2\x9bz\xc2\xa0",
     "x\\u{85}y\\u{9b}z\xc2\xa0"},
    {"line and paragraph separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9",
     R"(a\u{2028}b\u{2029})"},
    {"bytes that are no UTF-8", "Drucker \xff\xc3(", R"(Drucker \x{ff}\x{c3}()"},
};

TEST_F(FileLoggerTest, LineBreaksStayAndOutsideTextCannotStartARecordOrReachTheTerminal) {
  const fs::path path = root_ / "quorvane.log";
  auto logger = FileLogger::open(path);
  ASSERT_TRUE(logger.has_value());
  core::log::set_logger(*logger);
  core::log::set_max_level(core::log::Level::Debug);
  // All cases go into one file in order, so the i-th rebuilt record belongs to the i-th case.
  for (const auto& c : kEscapeCases) core::log::info(core::log::target::kPrinting, "{}", c.message);

  // Every record starts a line with its time stamp; every other line is indented.
  const auto lines = file_lines(path);
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    if (const auto parsed = parse_line(line)) {
      messages.push_back(parsed->message);
      continue;
    }
    // A line that does not parse must start with kContinuationIndent and must follow a record. It
    // is joined to that record with a line feed, which rebuilds the text exactly as written.
    ASSERT_TRUE(line.starts_with(kContinuationIndent)) << line;
    ASSERT_FALSE(messages.empty()) << line;
    messages.back() += "\n" + line;
  }
  ASSERT_EQ(messages.size(), std::size(kEscapeCases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(kEscapeCases[i].what);
    EXPECT_EQ(messages[i], kEscapeCases[i].written);
  }
  // Whatever was logged, the tail stays readable.
  EXPECT_NE(read_log_tail(ConfigStore{root_.path(), nullptr}), kLogNotFound);
}

// Opening moves the existing log to ".1", replacing the older ".1", and starts an empty file. The
// third open moves the second run's log there in turn. Opening inside a missing folder fails.
TEST_F(FileLoggerTest, OpeningKeepsThePreviousRunsLogOnceAndStartsEmpty) {
  const fs::path path = root_ / "quorvane.log";
  const fs::path previous = root_ / "quorvane.log.1";
  ASSERT_TRUE(write_file_atomic(previous, "two runs ago\n", 0644).has_value());
  ASSERT_TRUE(write_file_atomic(path, "line of the crashed run\n", 0644).has_value());
  {
    auto logger = FileLogger::open(path);
    ASSERT_TRUE(logger.has_value());
    EXPECT_EQ(read_file(path).value_or("x"), "");
    EXPECT_EQ(read_file(previous).value_or(""), "line of the crashed run\n");
    (*logger)->log(core::log::Record{core::log::Level::Info, "quorvane", "second run"});
  }
  auto third = FileLogger::open(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(read_file(previous).value_or("").find("second run"), std::string::npos);
  EXPECT_EQ(read_file(path).value_or("x"), "");
  EXPECT_FALSE(FileLogger::open(root_ / "missing-folder" / "quorvane.log").has_value());
}

TEST_F(FileLoggerTest, FilesAreOnlyTheUsersAndALinkInTheirPlaceIsNotFollowed) {
  const fs::path path = root_ / "quorvane.log";
  const fs::path previous = root_ / "quorvane.log.1";
  ASSERT_TRUE(write_file_atomic(path, "earlier run\n", 0644).has_value());
  {
    auto logger = FileLogger::open(path);
    ASSERT_TRUE(logger.has_value());
  }
  struct stat st {};
  for (const fs::path& file : {path, previous}) {
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Both the new log and the kept one end up with mode 0600, even though the earlier file was
    // written with 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // A link planted in the log's place: refused, its target and the kept log untouched.
  const fs::path target = root_ / "precious";
  ASSERT_TRUE(write_file_atomic(target, "do not truncate\n").has_value());
  fs::remove(path);
  // The log's name now points at another file. Opening must refuse it without truncating the
  // target or rotating the kept log.
  fs::create_symlink(target, path);
  const std::string kept = read_file(previous).value_or("");
  auto refused = FileLogger::open(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), path.string() + " ist ein symbolischer Link und wird nicht verwendet");
  EXPECT_EQ(read_file(target).value_or(""), "do not truncate\n");
  EXPECT_EQ(read_file(previous).value_or(""), kept);
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(FileLoggerTest, FullFileIsKeptAsThePreviousOneAndTheNextBeginsWithTheStartLine) {
  const fs::path path = root_ / "quorvane.log";
  const fs::path previous = root_ / "quorvane.log.1";
  // With a 4096-byte limit, 200 lines of about 140 bytes (roughly 28000 bytes) force several
  // rotations.
  constexpr std::uint64_t kLimit = 4096;
  auto logger = FileLogger::open(path, kLimit);
  ASSERT_TRUE(logger.has_value());
  auto log = [&](const std::string& message) {
    (*logger)->log(core::log::Record{core::log::Level::Info, "quorvane_lib", message});
  };
  (*logger)->log(core::log::Record{core::log::Level::Info, "quorvane", log_start_message(path)});
  const std::string filler(100, 'x');
  for (int i = 0; i < 200; ++i) log(fmt::format("{:03} {}", i, filler));

  // 200 lines of about 140 bytes: several rotations; only the newest two files are left.
  std::uint64_t total = 0;
  for (const fs::path& file : {path, previous}) {
    SCOPED_TRACE(file.string());
    const auto size = fs::file_size(file);
    EXPECT_LE(size, kLimit);
    total += size;
    const auto lines = file_lines(file);
    ASSERT_FALSE(lines.empty());
    const auto first = parse_line(lines.front());
    ASSERT_TRUE(first.has_value()) << lines.front();
    EXPECT_EQ(first->level, "INFO");
    EXPECT_EQ(first->target, "quorvane");
    EXPECT_EQ(first->message, "Quorvane gestartet — Log: " + path.string());
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A total under 28000 bytes shows that files older than ".1" were dropped.
  EXPECT_LT(total, 200u * 140u);
  // No line is lost at a rotation: the newest file goes on where the kept one ended.
  const auto kept_lines = file_lines(previous);
  const auto newest = file_lines(path);
  const auto last_kept = parse_line(kept_lines.back());
  // The new file's first line is the repeated start line, so the comparison uses its second line.
  // Its three-digit counter must be one more than the kept file's last.
  const auto first_new = parse_line(newest.at(1));
  ASSERT_TRUE(last_kept && first_new);
  EXPECT_EQ(std::stoi(first_new->message.substr(0, 3)),
            std::stoi(last_kept->message.substr(0, 3)) + 1);
  EXPECT_EQ(newest.back().substr(newest.back().find(" - ") + 3, 3), "199");
}

TEST_F(FileLoggerTest, LinesGoToTheEndAfterTheFileWasEmptiedBehindTheLoggersBack) {
  const fs::path path = root_ / "quorvane.log";
  auto logger = FileLogger::open(path);
  ASSERT_TRUE(logger.has_value());
  (*logger)->log(core::log::Record{core::log::Level::Info, "quorvane", "before"});
  // The file is emptied while the logger keeps its descriptor. If the next line were written at
  // the old offset, zero bytes would come before "after".
  fs::resize_file(path, 0);
  (*logger)->log(core::log::Record{core::log::Level::Info, "quorvane", "after"});
  const std::string text = read_file(path).value_or("");
  // No hole of zero bytes where the earlier line was.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '[');
  EXPECT_NE(text.find("after\n"), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

// 8 threads each write 300 lines of more than 500 bytes. Every line must parse whole, and each
// thread's numbers must appear in the order it wrote them.
TEST_F(FileLoggerTest, LinesOfManyThreadsStayWhole) {
  const fs::path path = root_ / "quorvane.log";
  auto logger = FileLogger::open(path);
  ASSERT_TRUE(logger.has_value());
  core::log::set_logger(*logger);
  core::log::set_max_level(core::log::Level::Debug);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string filler(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        core::log::info(core::log::target::kPoller, "t{} n{} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed.has_value()) << line.substr(0, 120);
    ASSERT_EQ(parsed->target, core::log::target::kPoller);
    // Whole, and each thread's lines in the order it wrote them.
    const int t = parsed->message[1] - '0';
    ASSERT_EQ(parsed->message, fmt::format("t{} n{} {}", t, next[t]++, filler));
  }
}

struct FilterCase {
  const char* value;  // nullptr: not set
  core::log::Level level;
};

// An unset, empty or unknown value falls back to Error. Known names match regardless of case.
constexpr FilterCase kFilterCases[] = {
    {nullptr, core::log::Level::Error}, {"", core::log::Level::Error},
    {"error", core::log::Level::Error}, {"warn", core::log::Level::Warn},
    {"INFO", core::log::Level::Info},   {"Debug", core::log::Level::Debug},
    {"trace", core::log::Level::Trace}, {"verbose", core::log::Level::Error},
};

TEST(FallbackLogger, LevelComesFromTheEnvironmentAndSetsTheMaximum) {
  for (const auto& c : kFilterCases) {
    if (c.value) {
      setenv("QUORVANE_LOG", c.value, 1);
    } else {
      unsetenv("QUORVANE_LOG");
    }
    install_fallback_logger();
    EXPECT_EQ(core::log::max_level(), c.level) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QUORVANE_LOG");
  install_fallback_logger();
  // With QUORVANE_LOG unset the maximum is Error, so Warn is off and Error is on.
  EXPECT_FALSE(core::log::level_enabled(core::log::Level::Warn));
  EXPECT_TRUE(core::log::level_enabled(core::log::Level::Error));
  core::log::set_logger(nullptr);
}

TEST(CaptureLogger, RecordsLinesAndWaitsForOne) {
  // Installing the capture logger raises the maximum to Debug. The trace call below is still not
  // recorded, which leaves one line.
  auto capture = testing::CaptureLogger::install();
  EXPECT_EQ(core::log::max_level(), core::log::Level::Debug);
  core::log::warn(core::log::target::kPoller, "Poll fehlgeschlagen: {}", 503);
  core::log::trace(core::log::target::kPoller, "not formed");
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0].level, core::log::Level::Warn);
  EXPECT_EQ(capture->lines()[0].target, core::log::target::kPoller);
  EXPECT_EQ(capture->lines()[0].message, "Poll fehlgeschlagen: 503");
  EXPECT_TRUE(capture->contains("fehlgeschlagen"));

  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core::log::info(core::log::target::kLib, "verbunden");
    core::log::info(core::log::target::kLib, "verbunden");
  });
  // The other thread logs after 50 ms. wait_for returns true once a matching line arrives within
  // the timeout, and count then sees both lines.
  EXPECT_TRUE(capture->wait_for("verbunden", std::chrono::seconds(5)));
  later.join();
  EXPECT_EQ(capture->count("verbunden"), 2u);
  // When nothing matches, wait_for gives up after the timeout and returns false.
  EXPECT_FALSE(capture->wait_for("nie", std::chrono::milliseconds(20)));
  capture->clear();
  EXPECT_TRUE(capture->lines().empty());
  core::log::set_logger(nullptr);
}

// ----- the tail ---------------------------------------------------------------------------

std::string numbered(int count, std::string_view line_end) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    s += "line " + std::to_string(i);
    s += line_end;
  }
  return s;
}

struct TailCase {
  std::string_view name;
  std::string text;
  std::string expected;
};

std::vector<TailCase> tail_cases() {
  std::string lines_2_to_201;
  for (int i = 2; i <= 201; ++i)
    lines_2_to_201 += (i > 2 ? "\n" : "") + ("line " + std::to_string(i));
  std::string lines_1_to_200 = numbered(200, "\n");
  // The tail carries no line feed after its last line.
  lines_1_to_200.pop_back();
  // 201 lines keep the last 200. CRLF is read as LF for whole lines, but a final piece without a
  // line feed keeps its "\r". Empty lines count as lines, so "\n\n" is two empty lines and is
  // returned as "\n".
  return {
      {"of201_keeps_2_to_201", numbered(201, "\n"), lines_2_to_201},
      {"of200_whole", numbered(200, "\n"), lines_1_to_200},
      {"crlf_same_as_lf", numbered(201, "\r\n"), lines_2_to_201},
      {"no_final_line_feed", "a\nb", "a\nb"},
      {"final_piece_keeps_cr", "a\nb\r", "a\nb\r"},
      {"empty", "", ""},
      {"empty_lines_count", "a\n\n\nb\n", "a\n\n\nb"},
      {"only_line_feeds", "\n\n", "\n"},
  };
}

class LogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(LogTail, KeepsTheLast200Lines) {
  EXPECT_EQ(log_tail_of(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LogTail, ::testing::ValuesIn(tail_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

using ReadLogTail = TempFolder;

TEST_F(ReadLogTail, ReadsTheDataFoldersLogOrSaysItIsMissing) {
  const ConfigStore store{root_ / "Quorvane", nullptr};
  const fs::path log_file = store.data_folder / "quorvane.log";

  // A missing log gives the not-found text, and the data folder is created along the way.
  EXPECT_EQ(read_log_tail(store), "Log-Datei nicht gefunden");
  EXPECT_TRUE(fs::is_directory(store.data_folder));  // the folder is made on the way

  ASSERT_TRUE(write_file_atomic(log_file, "").has_value());
  EXPECT_EQ(read_log_tail(store), "");

  ASSERT_TRUE(write_file_atomic(log_file, numbered(201, "\r\n")).has_value());
  const std::string tail = read_log_tail(store);
  EXPECT_EQ(tail.substr(0, 7), "line 2\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 201");

  // Bytes that are not UTF-8 make the whole file count as unreadable, so the same text comes back.
  ASSERT_TRUE(write_file_atomic(log_file, "fine\n\xff\xfe broken\n").has_value());
  EXPECT_EQ(read_log_tail(store), "Log-Datei nicht gefunden");

  fs::remove(log_file);
  // A directory in the log's place is also reported as not found.
  fs::create_directory(log_file);
  EXPECT_EQ(read_log_tail(store), "Log-Datei nicht gefunden");
}

TEST_F(ReadLogTail, SeesWhatTheRunningLoggerWrote) {
  const ConfigStore store{root_ / "Quorvane", nullptr};
  fs::create_directories(store.data_folder);
  auto logger = FileLogger::open(store.data_folder / "quorvane.log");
  ASSERT_TRUE(logger.has_value());
  core::log::set_logger(*logger);
  core::log::set_max_level(core::log::Level::Debug);
  core::log::info(core::log::target::kLib, "written before the read");
  // No flush: the logger does not buffer.
  const std::string tail = read_log_tail(store);
  EXPECT_NE(tail.find("] INFO quorvane_lib - written before the read"), std::string::npos) << tail;
  // The tail ends on the last line without its line feed.
  EXPECT_NE(tail.back(), '\n');
}

}  // namespace
}  // namespace quorvane::core
