/*
 * Unit tests for assorted core helpers: random version-4 UUID text, local-time formatting in a
 * fixed zone, the autostart argument and the flags built from a loaded config, the big-stack
 * context thread and its exit on failure, JSON string escaping, strict UTF-8 checks, and atomic
 * file writes with their error text. Each test calls a helper directly and compares its result
 * with literal expected values. Only the time tests share state: the process-wide TZ variable,
 * which their fixture sets before each test and restores afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/context_thread.hpp"
#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/json_text.hpp"
#include "core/start_flags.hpp"
#include "core/time_text.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(Uuid, IsRandomVersion4InLowerCaseHyphenatedText) {
  // x: lower-case hex digit, v: the variant digit 8, 9, a or b.
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  // Checks the id character by character against kShape: an 'x' slot takes any lower-case hex
  // digit, a 'v' slot takes one of 8, 9, a or b, and every other slot must match the shape
  // exactly, so hyphens and the version digit 4 are fixed.
  auto fits = [&](std::string_view id) {
    if (id.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      if (kShape[i] == 'x'   ? !hex
          : kShape[i] == 'v' ? std::string_view("89ab").find(c) == std::string_view::npos
                             : c != kShape[i]) {
        return false;
      }
    }
    return true;
  };
  std::set<std::string> seen;
  // All 200 ids must differ; a single repeat would leave the set with 199 entries.
  for (int i = 0; i < 200; ++i) {
    const std::string id = core::new_uuid_v4();
    ASSERT_TRUE(fits(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class LocalTimeText : public ::testing::Test {
 protected:
  // Saves any existing TZ so TearDown can put it back. The POSIX rule sets standard time one hour
  // east of UTC, with summer time from the last Sunday of March to the last Sunday of October at
  // 03:00.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the C library read TZ again; without it, local-time conversions could keep using
    // the earlier zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // TZ was absent before the test, so it is removed rather than left set to the test zone.
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeText, FormatsInLocalTime) {
  // 2026-03-05 07:07:06.045 UTC is 08:07:06.045 in Central European (winter) time.
  const core::TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} +
                            std::chrono::hours(7) + std::chrono::minutes(7) +
                            std::chrono::seconds(6) + std::chrono::milliseconds(45);
  EXPECT_EQ(core::log_time_text(t), "2026-03-05 08:07:06.045");
  EXPECT_EQ(core::clock_time_text(t), "08:07:06");
  EXPECT_EQ(core::date_time_text(t), "05.03.2026 08:07:06");
  // 22:00:00.999999 UTC on 1 July is 00:00:00.999999 on 2 July in summer time (+2 h). The text
  // shows .999, so sub-millisecond digits are cut off, not rounded up into the next second.
  const core::TimePoint summer = std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} +
                                 std::chrono::hours(22) + std::chrono::microseconds(999'999);
  EXPECT_EQ(core::log_time_text(summer), "2026-07-02 00:00:00.999");
  // One millisecond before the epoch is 1969-12-31 23:59:59.999 UTC, which is 00:59:59.999 at +1
  // h, so negative times go down to the earlier millisecond.
  const core::TimePoint before_epoch = core::TimePoint{} - std::chrono::milliseconds(1);
  EXPECT_EQ(core::log_time_text(before_epoch), "1970-01-01 00:59:59.999");
}

struct ArgsCase {
  std::vector<const char*> args;
  bool started_by_autostart;
};

// Only an argument exactly equal to "--autostart" counts, at any position including the first;
// near misses and an empty list give false.
TEST(StartFlags, AutostartArgumentMustMatchExactly) {
  const ArgsCase cases[] = {
      {{"/usr/bin/quorvane"}, false},
      {{"/usr/bin/quorvane", "--autostart"}, true},
      {{"/usr/bin/quorvane", "x", "--autostart", "y"}, true},
      {{"--autostart"}, true},
      {{"/usr/bin/quorvane", "--autostart=1"}, false},
      {{"/usr/bin/quorvane", "--autostart "}, false},
      {{"/usr/bin/quorvane", "--Autostart"}, false},
      {{"/usr/bin/quorvane", "-autostart"}, false},
      {{"/usr/bin/quorvane", "--autostar"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The failure message shows the second argument, or "(none)" when there is at most one.
    EXPECT_EQ(core::started_by_autostart(c.args), c.started_by_autostart)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

// auto_start is copied from the config even when "--autostart" is given, and has_enabled_token
// turns true only once some token entry has its last field set.
TEST(StartFlags, TakenFromTheLoadedRecord) {
  core::AppConfig config;
  config.auto_start = false;
  const std::vector<const char*> args = {"q", "--autostart"};
  auto flags = core::start_flags(config, args);
  EXPECT_FALSE(flags.auto_start);
  EXPECT_TRUE(flags.started_by_autostart);
  EXPECT_FALSE(flags.has_enabled_token);

  config.tokens = {core::TokenEntry{"a", "A", "t", false}, core::TokenEntry{"b", "B", "t", false}};
  EXPECT_FALSE(core::start_flags(config, args).has_enabled_token);
  config.tokens.push_back(core::TokenEntry{"c", "C", "t", true});
  config.auto_start = true;
  flags = core::start_flags(config, std::vector<const char*>{"q"});
  EXPECT_TRUE(flags.has_enabled_token);
  EXPECT_TRUE(flags.auto_start);
  EXPECT_FALSE(flags.started_by_autostart);
}

TEST(ContextThread, RunsOnItsOwn8MiBStackAndReturnsTheValue) {
  const pthread_t caller = pthread_self();
  auto result = app::run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    // A big local object is what the thread exists for.
    std::vector<char> probe(16);
    // Six MiB of locals need more stack than that; volatile and the writes at both ends keep the
    // array from being optimized away and touch its whole extent.
    volatile char big[6 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = probe[0];
    // Reports whether the body ran on the caller's thread, and the stack size the thread itself
    // reports.
    return std::pair<bool, std::size_t>{pthread_equal(caller, pthread_self()) != 0, size};
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->first);
  EXPECT_GE(result->second, app::kContextThreadStackSize);

  int runs = 0;
  // A body returning void works too and runs exactly once.
  EXPECT_TRUE(app::run_on_context_thread([&] { ++runs; }).has_value());
  EXPECT_EQ(runs, 1);
}

TEST(ContextThread, AnEscapingExceptionBecomesAnAbortedError) {
  auto result =
      app::run_on_context_thread([]() -> int { throw std::runtime_error("manifest unreadable"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, app::ContextThreadError::Kind::Aborted);
  EXPECT_EQ(result.error().text, "manifest unreadable");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWith101) {
  // Each call runs in a child process; the child must exit with code 101 and print a line on
  // stderr that matches the given pattern.
  EXPECT_EXIT(app::exit_on_context_thread_error({app::ContextThreadError::Kind::CannotCreate,
                                                 "Resource temporarily unavailable"}),
              ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack: Resource temporarily unavailable");
  EXPECT_EXIT(app::exit_on_context_thread_error({app::ContextThreadError::Kind::Aborted, "boom"}),
              ::testing::ExitedWithCode(101), "building the application context failed: boom");
}

TEST(JsonText, EscapesLikeTheFileForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f \xc3\xa4 \xe2\x80\x94", "\"\x7f \xc3\xa4 \xe2\x80\x94\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::json_string(in), out);
}

TEST(Utf8, StrictValidation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa4\xe2\x80\x94\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(core::is_valid_utf8(text), valid) << ::testing::PrintToString(text);
  // Returns the length of the longest valid leading part: "ab" is 2 bytes, stopping at 0xff.
  EXPECT_EQ(core::valid_utf8_prefix("ab\xffz"), 2u);
}

TEST(FileIo, AtomicWriteReplacesWithModeAndReportsErrors) {
  const testing::ScratchFolder scratch("quorvane-io-test");
  const fs::path& root = scratch.path();
  const fs::path file = root / "f.json";
  ASSERT_TRUE(core::write_file_atomic(file, "one").has_value());
  // The second write replaces the first and sets mode 0640; the folder then holds one entry, so no
  // temporary file remains.
  ASSERT_TRUE(core::write_file_atomic(file, "two", 0640).has_value());
  EXPECT_EQ(core::read_file(file).value_or(""), "two");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // Error text is the system message followed by "(os error N)".
  EXPECT_EQ(core::read_file(root / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(core::read_file(root).error(), "Is a directory (os error 21)");
  // The parent folder does not exist, so the write fails with ENOENT.
  EXPECT_EQ(core::write_file_atomic(root / "no" / "f", "x").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(core::io_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quorvane
