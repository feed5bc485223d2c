/*
 * Checks the configuration record against its text form, its parsed-value form and its file. The
 * table tests pass JSON to AppConfig::from_json and compare the exact error text, so the wording,
 * the order in which faults are found and the line and column numbers are all fixed here. The
 * ConfigFile fixture builds one SecretStore over a key file in a scratch folder and a ConfigStore
 * that shares it, so a test can protect and unprotect tokens with the key that load and save use.
 * Its tests cover migration of the old single token, protection of plain tokens, kept copies of
 * broken files, refusal of symbolic links, folder and file modes, stale temporary files and saves
 * from several threads. Tests that install a CaptureLogger reset the logger with
 * set_logger(nullptr) at their end.
 */
#include "core/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "platform/secret_store.hpp"
#include "support/capture_logger.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

// ----- the reader -------------------------------------------------------------------------

struct ReadCase {
  // Becomes the suffix of the test's name through the generator at INSTANTIATE_TEST_SUITE_P, so
  // each name must be unique and hold only letters, digits and underscores.
  std::string_view name;
  // Passed to from_json as it stands, so a byte here is a byte of the input and a column in the
  // expected error counts these bytes.
  std::string_view json;
  std::string_view error;  // empty: must read
};

// The two required booleans that follow server_url in a minimal record.
// ReadsEveryFieldWithEscapesAndDefaults wraps them in braces after a server_url so that only the
// required keys are present.
constexpr std::string_view kTail = R"("auto_start":true,"minimize_to_tray":true)";

// Each error is the full text from_json returns. Several cases fix the order of the checks: a
// wrong type or a duplicate is reported before a missing key, and among missing keys the first in
// field order is named. Integers beyond the u64 range are read as floating point, so
// 18446744073709551616 is reported as `18446744073709552000.0`. In the array form the positions
// are server_url, token, tokens, auto_start and minimize_to_tray, and each entry is id, label,
// token and enabled.
constexpr ReadCase kReadCases[] = {
    {"missing_server_url", R"({"token":"x","auto_start":true,"minimize_to_tray":true})",
     "missing field `server_url`"},
    {"missing_auto_start", R"({"server_url":"u","minimize_to_tray":true})",
     "missing field `auto_start`"},
    {"missing_minimize", R"({"server_url":"u","auto_start":false})",
     "missing field `minimize_to_tray`"},
    {"first_missing_named", R"({"token":"t"})", "missing field `server_url`"},
    {"key_case_matters", R"({"Server_url":"u","auto_start":true,"minimize_to_tray":true})",
     "missing field `server_url`"},
    {"duplicate_top",
     R"({"server_url":"u","server_url":"v","auto_start":true,"minimize_to_tray":true})",
     "duplicate field `server_url`"},
    {"duplicate_before_missing", R"({"auto_start":true,"auto_start":true})",
     "duplicate field `auto_start`"},
    {"duplicate_escaped_key",
     R"({"server_url":"u","\u0073erver_url":"v","auto_start":true,"minimize_to_tray":true})",
     "duplicate field `server_url`"},
    {"duplicate_in_entry",
     R"({"server_url":"u","tokens":[{"id":"a","id":"b","label":"l","token":"t","enabled":true}],)"
     R"("auto_start":true,"minimize_to_tray":true})",
     "duplicate field `id`"},
    {"url_integer", R"({"server_url":5,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: integer `5`, expected a string"},
    {"url_negative", R"({"server_url":-12,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: integer `-12`, expected a string"},
    {"url_float", R"({"server_url":1.5,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `1.5`, expected a string"},
    {"url_float_integral", R"({"server_url":2e0,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `2.0`, expected a string"},
    {"url_float_big", R"({"server_url":1e20,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `100000000000000000000.0`, expected a string"},
    {"url_float_small", R"({"server_url":1E-7,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `0.0000001`, expected a string"},
    {"url_beyond_u64",
     R"({"server_url":18446744073709551616,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `18446744073709552000.0`, expected a string"},
    {"url_null", R"({"server_url":null,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: null, expected a string"},
    {"url_bool", R"({"server_url":false,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: boolean `false`, expected a string"},
    {"url_array", R"({"server_url":["u"],"auto_start":true,"minimize_to_tray":true})",
     "invalid type: sequence, expected a string"},
    {"url_object", R"({"server_url":{},"auto_start":true,"minimize_to_tray":true})",
     "invalid type: map, expected a string"},
    {"token_null", R"({"server_url":"u","token":null,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: null, expected a string"},
    {"auto_start_string", R"({"server_url":"u","auto_start":"yes","minimize_to_tray":true})",
     R"(invalid type: string "yes", expected a boolean)"},
    {"string_shown_escaped",
     R"({"server_url":"u","auto_start":"a\"b\\c\n\u0001","minimize_to_tray":true})",
     R"(invalid type: string "a\"b\\c\n\u{1}", expected a boolean)"},
    // The same quoting as every other debug text: invisible and combining characters escaped.
    {"string_shown_like_print_errors",
     R"({"server_url":"u","auto_start":"zero\u200bwidth nbsp\u00a0e\u0301","minimize_to_tray":true})",
     R"(invalid type: string "zero\u{200b}width nbsp\u{a0}e\u{301}", expected a boolean)"},
    {"auto_start_number", R"({"server_url":"u","auto_start":1,"minimize_to_tray":true})",
     "invalid type: integer `1`, expected a boolean"},
    {"type_error_before_missing", R"({"auto_start":0})",
     "invalid type: integer `0`, expected a boolean"},
    {"tokens_object", R"({"server_url":"u","tokens":{},"auto_start":true,"minimize_to_tray":true})",
     "invalid type: map, expected a sequence"},
    {"tokens_null", R"({"server_url":"u","tokens":null,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: null, expected a sequence"},
    {"entry_number", R"({"server_url":"u","tokens":[5],"auto_start":true,"minimize_to_tray":true})",
     "invalid type: integer `5`, expected struct TokenEntry"},
    {"entry_missing_enabled",
     R"({"server_url":"u","tokens":[{"id":"a","label":"b","token":"c"}],"auto_start":true,"minimize_to_tray":true})",
     "missing field `enabled`"},
    {"entry_missing_in_order",
     R"({"server_url":"u","tokens":[{"enabled":true}],"auto_start":true,"minimize_to_tray":true})",
     "missing field `id`"},
    {"entry_enabled_string",
     R"({"server_url":"u","tokens":[{"id":"a","label":"b","token":"c","enabled":"1"}],"auto_start":true,)"
     R"("minimize_to_tray":true})",
     R"(invalid type: string "1", expected a boolean)"},
    {"record_string", R"("abc")", R"(invalid type: string "abc", expected struct AppConfig)"},
    {"record_number", "-3", "invalid type: integer `-3`, expected struct AppConfig"},
    {"record_bool", " true ", "invalid type: boolean `true`, expected struct AppConfig"},
    {"record_null", "null", "invalid type: null, expected struct AppConfig"},
    // The array form.
    {"array_empty", "[]", "invalid length 0, expected struct AppConfig with 5 elements"},
    {"array_only_url", R"(["u"])", "invalid length 1, expected struct AppConfig with 5 elements"},
    {"array_four", R"(["u","t",[],true])",
     "invalid length 4, expected struct AppConfig with 5 elements"},
    {"array_too_long", R"(["u","t",[],true,false,1])",
     "invalid length 6, expected fewer elements in array"},
    {"array_bad_type", R"(["u","t",[],1,false])", "invalid type: integer `1`, expected a boolean"},
    {"array_entry_short", R"(["u","t",[["i","l","t"]],true,false])",
     "invalid length 3, expected struct TokenEntry with 4 elements"},
    {"array_entry_long", R"(["u","t",[["i","l","t",true,0]],true,false])",
     "invalid length 5, expected fewer elements in array"},
    {"array_form",
     R"(["u","t",[["i","l","t",false],{"id":"j","label":"m","token":"s","enabled":true}],true,false])",
     ""},
    // Syntax, with position.
    {"trailing_characters", R"({"server_url":"u","auto_start":true,"minimize_to_tray":true} x)",
     "trailing characters at line 1 column 62"},
    {"trailing_second_object", R"({"server_url":"u","auto_start":true,"minimize_to_tray":true}{})",
     "trailing characters at line 1 column 61"},
    {"trailing_whitespace_ok",
     "{\"server_url\":\"u\",\"auto_start\":true,\"minimize_to_tray\":true} \t\r\n", ""},
    {"key_not_string", "{\"server_url\": \"u\",\n  x}", "key must be a string at line 2 column 3"},
    {"trailing_comma", R"({"server_url":"u","auto_start":true,"minimize_to_tray":true,})",
     "trailing comma at line 1 column 61"},
    {"eof_in_object", R"({"server_url":"u")", "EOF while parsing an object at line 1 column 18"},
    {"eof_in_string", R"({"server_url":"u)", "EOF while parsing a string at line 1 column 17"},
    {"empty", "", "EOF while parsing a value at line 1 column 1"},
    {"bad_literal", R"({"server_url":"u","auto_start":tru,"minimize_to_tray":true})",
     "expected ident at line 1 column 35"},
    {"bad_number", R"({"server_url":"u","x":01,"auto_start":true,"minimize_to_tray":true})",
     "invalid number at line 1 column 24"},
    {"out_of_range", R"({"server_url":1e400,"auto_start":true,"minimize_to_tray":true})",
     "number out of range at line 1 column 15"},
    {"control_in_string", "{\"server_url\":\"a\tb\",\"auto_start\":true,\"minimize_to_tray\":true}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
    {"bad_escape", R"({"server_url":"\x","auto_start":true,"minimize_to_tray":true})",
     "invalid escape at line 1 column 17"},
    {"lone_surrogate", R"({"server_url":"\ud800x","auto_start":true,"minimize_to_tray":true})",
     "lone leading surrogate in hex escape at line 1 column 22"},
    // Ignored keys may hold anything well-formed, duplicates inside them included.
    {"unknown_keys_ignored",
     R"({"x":{"a":1,"a":[1,2,{"b":null}]},"server_url":"u","tokens":[{"id":"i","label":"l","token":"t",)"
     R"("enabled":true,"extra":[]}],"auto_start":true,"minimize_to_tray":true,"y":-0.5e-3})",
     ""},
    {"unknown_key_out_of_range",
     R"({"x":1e400,"server_url":"u","tokens":[{"id":"i","label":"l","token":"t","enabled":true,)"
     R"("y":-1e400}],"auto_start":true,"minimize_to_tray":true,"z":[1E+999999999999]})",
     ""},
    {"unknown_number_still_checked",
     R"({"x":1e,"server_url":"u","auto_start":true,"minimize_to_tray":true})",
     "invalid number at line 1 column 8"},
    {"unknown_key_still_checked",
     R"({"x":[1,],"server_url":"u","auto_start":true,"minimize_to_tray":true})",
     "trailing comma at line 1 column 9"},
};

// Runs TextFormGivesRecordOrExactError once for each row of kReadCases.
class ConfigRead : public ::testing::TestWithParam<ReadCase> {};

// A row that must read only checks that a record came back. The values of the fields are checked
// in ReadsEveryFieldWithEscapesAndDefaults.
TEST_P(ConfigRead, TextFormGivesRecordOrExactError) {
  const ReadCase& c = GetParam();
  // The string_view overload parses the text itself, which is why syntax errors carry a line and a
  // column.
  const auto result = AppConfig::from_json(c.json);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT, not EXPECT: error() may only be read when the expected holds no value, so the test
    // must stop here when a record came back.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The generator names each instance Table/ConfigRead.<name>, so a failing row can be found by its
// name in the output.
INSTANTIATE_TEST_SUITE_P(Table, ConfigRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Reads one record with every field set and then checks the defaults of the optional ones.
TEST(ConfigReadText, ReadsEveryFieldWithEscapesAndDefaults) {
  const auto full = AppConfig::from_json(
      "{\r\n \"server_url\" : \"https://h\\u00e9\\/x\\ud83d\\ude00\",\"token\":\"old\",\n"
      R"("tokens":[{"id":"1","label":"A \"B\"","token":"t1","enabled":false}],"auto_start":false,)"
      R"("minimize_to_tray":false})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->server_url, "https://h\xc3\xa9/x\xf0\x9f\x98\x80");
  // The old single "token" key is still read into the record, even though a save never writes it
  // back (see CompactFormsEscapeAndKeepPlainTokens).
  EXPECT_EQ(full->token, "old");
  ASSERT_EQ(full->tokens.size(), 1u);
  // The escaped quotes in the label come out as plain quote characters.
  EXPECT_EQ(full->tokens[0], (TokenEntry{"1", "A \"B\"", "t1", false}));
  EXPECT_FALSE(full->auto_start);
  EXPECT_FALSE(full->minimize_to_tray);

  // Only the three required keys are present: token must default to empty and tokens to no
  // entries.
  const auto minimal =
      AppConfig::from_json(std::string("{\"server_url\":\"u\",") + std::string(kTail) + "}");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(minimal->token, "");
  EXPECT_TRUE(minimal->tokens.empty());

  // The positional array form. The third element is the list of entries, and each entry may itself
  // be an array of four values.
  const auto array = AppConfig::from_json(R"(["u","t",[["i","l","s",false]],true,false])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->token, "t");
  EXPECT_EQ(array->tokens[0], (TokenEntry{"i", "l", "s", false}));
  EXPECT_FALSE(array->minimize_to_tray);
}

// The limit counts the record's own object as the first level. nested(128) therefore builds one
// object holding 127 nested arrays, which must read, and nested(129) builds 128 arrays, which must
// fail.
TEST(ConfigReadText, NestingLimitIs128Levels) {
  auto nested = [](int levels) {
    // The record itself is the first level; the rest nest inside an ignored key.
    std::string s = "{\"x\":";
    // Opens levels-1 arrays inside the ignored key "x", so the depth is reached without touching
    // any known field.
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + ",\"server_url\":\"u\",\"auto_start\":true,\"minimize_to_tray\":true}";
  };
  EXPECT_TRUE(AppConfig::from_json(nested(128)).has_value());
  const auto deep = AppConfig::from_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  // Only the start of the message is compared, because the column changes with the depth of the
  // nesting.
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << deep.error();
}

// A byte that cannot start a UTF-8 sequence, inside a string, is a syntax error and not a type
// error.
TEST(ConfigReadText, InvalidUtf8IsAnError) {
  const auto r = AppConfig::from_json(
      "{\"server_url\":\"\xff\",\"auto_start\":true,\"minimize_to_tray\":true}");
  ASSERT_FALSE(r.has_value());
  // `{"server_url":"` is 15 bytes long, so the 0xff byte is at column 16.
  EXPECT_EQ(r.error(), "invalid unicode code point at line 1 column 16");
}

// Same shape as ReadCase, for the overload that takes an already parsed boost::json::value. Errors
// of this form carry no position.
struct ValueCase {
  std::string_view name;
  std::string_view json;
  std::string_view error;
};

// In contrast to the text form, 18446744073709551615 (2^64-1) fits the unsigned integer of a
// parsed value and is reported as an integer. A double such as 0.25 is reported as floating point,
// as it is for text.
constexpr ValueCase kValueCases[] = {
    {"missing_auto_start", R"({"server_url":"u","tokens":[],"minimize_to_tray":true})",
     "missing field `auto_start`"},
    {"url_unsigned",
     R"({"server_url":18446744073709551615,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: integer `18446744073709551615`, expected a string"},
    {"url_double", R"({"server_url":0.25,"auto_start":true,"minimize_to_tray":true})",
     "invalid type: floating point `0.25`, expected a string"},
    {"tokens_string",
     R"({"server_url":"u","tokens":"x","auto_start":true,"minimize_to_tray":true})",
     R"(invalid type: string "x", expected a sequence)"},
    {"entry_missing_token",
     R"({"server_url":"u","tokens":[{"id":"i","label":"l","enabled":true}],"auto_start":true,)"
     R"("minimize_to_tray":true})",
     "missing field `token`"},
    {"record_array_short", R"(["u"])",
     "invalid length 1, expected struct AppConfig with 5 elements"},
    {"record_number", "7", "invalid type: integer `7`, expected struct AppConfig"},
    {"ok",
     R"({"server_url":"u","tokens":[{"id":"i","label":"l","token":"t","enabled":true,"x":1}],)"
     R"("auto_start":false,"minimize_to_tray":true,"other":null})",
     ""},
};

class ConfigReadValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigReadValue, ValueFormFollowsTheSameRules) {
  const ValueCase& c = GetParam();
  // boost::json::parse throws on bad syntax, so every row of kValueCases must be well-formed JSON.
  // Only the conversion is under test here.
  const boost::json::value value = boost::json::parse(c.json);
  const auto result = AppConfig::from_json(value);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // Only the "ok" row gets here. Its one entry carries an extra key "x", which must be ignored
    // like the top-level "other".
    EXPECT_EQ(result->tokens.at(0), (TokenEntry{"i", "l", "t", true}));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigReadValue, ::testing::ValuesIn(kValueCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ConfigWrite, CompactFormsEscapeAndKeepPlainTokens) {
  AppConfig config;
  // 0x7f is not a JSON control character, so it must pass through unescaped, and so must the é
  // bytes c3 a9.
  config.server_url = "a\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  // The legacy token is set so the test can show that the serialized text has no "token" key at
  // top level.
  config.token = "legacy";
  // The token values are written as given: to_json does no protection, which only happens in
  // AppConfig::save.
  config.tokens = {TokenEntry{"id-1", "Kasse", "secret", true},
                   TokenEntry{"id-2", "L", "s2", false}};
  config.auto_start = false;
  EXPECT_EQ(boost::json::serialize(config.to_json()),
            "{\"server_url\":\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"tokens\":["
            "{\"id\":\"id-1\",\"label\":\"Kasse\",\"token\":\"secret\",\"enabled\":true},"
            "{\"id\":\"id-2\",\"label\":\"L\",\"token\":\"s2\",\"enabled\":false}],"
            "\"auto_start\":false,\"minimize_to_tray\":true}");
  // An entry serializes on its own with the same key order as inside the record.
  EXPECT_EQ(boost::json::serialize(config.tokens[1].to_json()),
            R"({"id":"id-2","label":"L","token":"s2","enabled":false})");

  // Round trip through text: everything comes back except the legacy token, which to_json drops,
  // hence expected.token.clear() below.
  const auto back = AppConfig::from_json(boost::json::serialize(config.to_json()));
  ASSERT_TRUE(back.has_value()) << back.error();
  AppConfig expected = config;
  expected.token.clear();
  EXPECT_EQ(*back, expected);
}

// ----- the file ---------------------------------------------------------------------------

// A protector that refuses, to show that a token never reaches the file unprotected.
class RefusingProtector : public TokenProtector {
 public:
  // Refuses every input, so any save that must protect a token fails.
  std::optional<std::string> protect(std::string_view) override { return std::nullopt; }
  // Also refuses to unprotect, although RefusesToWriteTokensItCannotProtect only uses protect.
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

// Each test starts with an empty scratch folder, a key file that does not exist yet and a
// ConfigStore whose data folder also does not exist yet.
class ConfigFile : public ::testing::Test {
 protected:
  // use_secret_service is off so the key lives only in the key file under root_ and no session bus
  // is needed.
  void SetUp() override {
    platform::SecretStoreOptions options;
    options.key_file = root_ / "keys" / "key";
    options.use_secret_service = false;
    protector_ = std::make_shared<platform::SecretStore>(options);
    // The data folder sits two levels below root_ so tests can wipe root_/data and start again
    // without losing the key under root_/keys.
    store_ = ConfigStore{root_ / "data" / "Quorvane", protector_};
  }

  // The path every load and save of store_ reads or replaces.
  fs::path file() const { return store_.data_folder / "config.json"; }
  // Writes through write_file_atomic, so a test sets up the file as a complete text, much as a
  // save would leave it.
  void write(std::string_view text) {
    fs::create_directories(store_.data_folder);
    // A fatal assertion in this void helper only leaves the helper. The calling test keeps
    // running, but it is still marked failed.
    ASSERT_TRUE(write_file_atomic(file(), text).has_value());
  }
  // Returns a marker instead of an error, so a missing file shows up as a readable mismatch in
  // EXPECT_EQ.
  std::string read() const {
    auto text = read_file(file());
    return text ? *text : std::string("<missing>");
  }
  // Splits on '\n' only. A text without a final newline keeps its last line, so "{\n}" gives two
  // lines, and a final newline would add an empty one. The layout tests rely on the saved file not
  // ending in a newline.
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
      const auto nl = text.find('\n', start);
      // When no newline is left, nl is npos and nl - start is a huge count, which substr clamps to
      // the rest of the text.
      lines.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }
  // Reverses what save does to a token: decodes the base64 text, then unprotects the bytes with
  // the fixture's key. The two markers tell which of the two steps failed.
  std::string unprotected(const std::string& stored) const {
    auto bytes = base64_decode(stored);
    if (!bytes) return "<not base64>";
    auto plain = protector_->unprotect(*bytes);
    return plain ? *plain : "<not protected>";
  }
  // The stored token of the first entry, read back through the plain reader.
  std::string stored_token() const {
    // from_json does not unprotect, so the token read here is the stored base64 text, not the
    // plain token.
    auto parsed = AppConfig::from_json(read());
    return parsed && !parsed->tokens.empty() ? parsed->tokens[0].token : "<none>";
  }

  // Holds the key, the data folder and any files a test places beside them.
  testing::ScratchFolder root_{"quorvane-config-test"};
  // The same object is handed to store_, so tokens protected here can be read back by load, and
  // the other way round.
  std::shared_ptr<platform::SecretStore> protector_;
  ConfigStore store_;
};

// No file: load returns the defaults and does not write them out.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  const AppConfig config = AppConfig::load(store_);
  EXPECT_EQ(config, AppConfig{});
  // The default URL is the library's kDefaultServerUrl, and both booleans default to true.
  EXPECT_EQ(config.server_url, kDefaultServerUrl);
  EXPECT_TRUE(config.auto_start);
  EXPECT_TRUE(config.minimize_to_tray);
  EXPECT_FALSE(fs::exists(file()));
}

// Each case rebuilds the data folder, runs load with the source out-parameter and checks the
// reported source, a field that tells defaults from file values, and the mode of the folder.
TEST_F(ConfigFile, SaysWhereTheRecordCameFromAndFollowsNoLink) {
  const std::string valid =
      R"({"server_url":"s","tokens":[],"auto_start":false,"minimize_to_tray":true})";
  const fs::path elsewhere = root_ / "elsewhere.json";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ConfigSource source;
    bool auto_start;
  };
  // A symbolic link at the file's place is Unreadable whether or not its target exists or holds a
  // valid record: load never reads through it.
  const Case cases[] = {
      {"missing", [] {}, ConfigSource::Missing, true},
      {"valid", [&] { write(valid); }, ConfigSource::File, false},
      {"broken", [&] { write("{"); }, ConfigSource::Unreadable, true},
      {"link to a valid file",
       [&] {
         ASSERT_TRUE(write_file_atomic(elsewhere, valid).has_value());
         fs::create_directories(store_.data_folder);
         fs::create_symlink(elsewhere, file());
       },
       ConfigSource::Unreadable, true},
      {"link to nothing",
       [&] {
         fs::create_directories(store_.data_folder);
         fs::create_symlink(root_ / "nowhere.json", file());
       },
       ConfigSource::Unreadable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the data folder and any link target from the case before, so each arrange starts
    // from nothing.
    fs::remove_all(root_ / "data");
    fs::remove(elsewhere);
    c.arrange();
    const auto log = testing::CaptureLogger::install();
    // Starts at File, which is also the value of the valid case, so that the Missing and
    // Unreadable results can only come from load writing the out-parameter.
    ConfigSource source = ConfigSource::File;
    const AppConfig config = AppConfig::load(store_, &source);
    EXPECT_EQ(source, c.source);
    // auto_start is false only in the valid file and true in the defaults, so it shows whether the
    // file's values were taken.
    EXPECT_EQ(config.auto_start, c.auto_start);
    struct stat st {};
    ASSERT_EQ(stat(store_.data_folder.c_str(), &st), 0);
    // Even in the missing case the folder exists after load and has mode 0700, so load creates it
    // closed to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The link is refused and says so; a save puts a file of our own in its place and leaves
  // the link's target as it was.
  fs::remove_all(root_ / "data");
  ASSERT_TRUE(write_file_atomic(elsewhere, valid).has_value());
  fs::create_directories(store_.data_folder);
  fs::create_symlink(elsewhere, file());
  const auto log = testing::CaptureLogger::install();
  // Loads once more through the link to see the warning that the file is a symbolic link and is
  // not used.
  const AppConfig config = AppConfig::load(store_);
  EXPECT_TRUE(log->contains("ist ein symbolischer Link und wird nicht verwendet"));
  // The save replaces the link with a regular file instead of writing through it to
  // elsewhere.json.
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(*read_file(elsewhere), valid);
}

// A data folder left with mode 0755 is tightened to 0700 as soon as config_path is asked for the
// file's path.
TEST_F(ConfigFile, DataFolderOfEarlierVersionsIsClosedToOthers) {
  fs::create_directories(store_.data_folder);
  fs::permissions(store_.data_folder, fs::perms(0755));
  (void)config_path(store_);
  struct stat st {};
  ASSERT_EQ(stat(store_.data_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The saved file is indented by two spaces, has one key per line and no final newline. A record
// with one entry takes exactly 13 lines.
TEST_F(ConfigFile, LayoutWithOneTokenIs13LinesAndTokenProtected) {
  AppConfig config;
  config.server_url = "https://example.test";
  // The legacy token is set to show that save never writes it.
  config.token = "never-written";
  config.tokens = {
      TokenEntry{"0b7e4f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "Kasse 1", "plain-secret", true}};
  config.auto_start = false;
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());

  const std::string text = read();
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 13u) << text;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], R"(  "server_url": "https://example.test",)");
  EXPECT_EQ(lines[2], R"(  "tokens": [)");
  EXPECT_EQ(lines[3], "    {");
  EXPECT_EQ(lines[4], R"(      "id": "0b7e4f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",)");
  EXPECT_EQ(lines[5], R"(      "label": "Kasse 1",)");
  ASSERT_EQ(lines[6].rfind(R"(      "token": ")", 0), 0u);
  EXPECT_EQ(lines[6].back(), ',');
  EXPECT_EQ(lines[7], R"(      "enabled": true)");
  EXPECT_EQ(lines[8], "    }");
  EXPECT_EQ(lines[9], "  ],");
  EXPECT_EQ(lines[10], R"(  "auto_start": false,)");
  EXPECT_EQ(lines[11], R"(  "minimize_to_tray": true)");
  EXPECT_EQ(lines[12], "}");
  EXPECT_EQ(text.find("never-written"), std::string::npos);
  EXPECT_EQ(text.find("plain-secret"), std::string::npos);
  // What the file holds is base64 of the protected bytes, and unprotecting it with the fixture's
  // key gives back the plain token.
  EXPECT_EQ(unprotected(stored_token()), "plain-secret");

  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // load unprotects the stored tokens, so the entries compare equal to the plain ones that were
  // saved.
  EXPECT_EQ(AppConfig::load(store_).tokens, config.tokens);
}

// With no entries, "tokens" stays on one line as [], which gives 6 lines in all.
TEST_F(ConfigFile, LayoutWithoutTokensIs6Lines) {
  AppConfig config;
  config.server_url = "https://x";
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"server_url\": \"https://x\",\n"
            "  \"tokens\": [],\n"
            "  \"auto_start\": true,\n"
            "  \"minimize_to_tray\": true\n"
            "}");
}

// Each entry takes six lines, so two entries give 13 + 6 = 19. The first closes with "    }," at
// index 8 and the second runs from index 9 to 14.
TEST_F(ConfigFile, TwoEntriesAreSeparatedByCommaLines) {
  AppConfig config;
  config.tokens = {TokenEntry{"a", "A", "1", true}, TokenEntry{"b", "B", "2", false}};
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  const auto lines = lines_of(read());
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[8], "    },");
  EXPECT_EQ(lines[9], "    {");
  EXPECT_EQ(lines[14], "    }");
  EXPECT_EQ(AppConfig::load(store_).tokens, config.tokens);
}

// A file with only the old single token is turned into one entry at load and written back at once,
// without any save.
TEST_F(ConfigFile, LegacyTokenIsMigratedAndFileRewritten) {
  write(
      R"({"server_url":"https://s","token":"legacy-123","auto_start":false,"minimize_to_tray":true})");
  const AppConfig config = AppConfig::load(store_);
  ASSERT_EQ(config.tokens.size(), 1u);
  const TokenEntry& entry = config.tokens[0];
  EXPECT_EQ(entry.label, "Haupt-Token");
  EXPECT_EQ(entry.token, "legacy-123");
  EXPECT_TRUE(entry.enabled);
  // The new id has the shape of a version-4 UUID: 36 characters with the version digit '4' at
  // index 14.
  EXPECT_EQ(entry.id.size(), 36u);
  EXPECT_EQ(entry.id[14], '4');
  // The legacy field is cleared in memory, so a later save cannot write it again.
  EXPECT_TRUE(config.token.empty());
  EXPECT_FALSE(config.auto_start);

  const std::string text = read();
  // The rewritten file is in the saved layout, which shows that load wrote it.
  EXPECT_NE(text.find("\"tokens\": [\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"token\": \"legacy-123\""), std::string::npos);
  const auto reread = AppConfig::from_json(text);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_TRUE(reread->token.empty());
  EXPECT_EQ(reread->tokens[0].id, entry.id);
  // The migrated token is stored protected, like any token written by save.
  EXPECT_EQ(unprotected(reread->tokens[0].token), "legacy-123");

  // The migrated file loads as it is: same id, nothing migrated again.
  EXPECT_EQ(AppConfig::load(store_), config);
}

// An empty legacy token creates no entry, and the file is left byte for byte as it was.
TEST_F(ConfigFile, NoMigrationWithEmptyTokenOrExistingTokens) {
  const std::string empty_token =
      R"({"server_url":"s","token":"","auto_start":true,"minimize_to_tray":false})";
  write(empty_token);
  const AppConfig a = AppConfig::load(store_);
  EXPECT_TRUE(a.tokens.empty());
  // Being unchanged shows that nothing was written back at load.
  EXPECT_EQ(read(), empty_token);

  // A protected token, so that nothing is written back at load.
  const std::string both =
      R"({"server_url":"s","token":"old","tokens":[{"id":"i","label":"l","token":")" +
      base64_encode(*protector_->protect("t")) +
      R"(","enabled":false}],"auto_start":true,"minimize_to_tray":true,"extra":1})";
  write(both);
  const AppConfig b = AppConfig::load(store_);
  // When entries already exist the legacy token is not migrated, and load writes nothing back.
  EXPECT_EQ(read(), both);
  ASSERT_EQ(b.tokens.size(), 1u);
  EXPECT_EQ(b.token, "old");  // in memory only ...
  ASSERT_TRUE(AppConfig::save(store_, b).has_value());
  const std::string saved = read();
  EXPECT_EQ(saved.find("\"token\": \"old\""), std::string::npos);  // ... and gone at the next save
  // Unknown keys such as "extra" are read past at load and are not carried into the saved file.
  EXPECT_EQ(saved.find("extra"), std::string::npos);
}

// A single missing required key makes load discard the whole record. It does not keep the valid
// fields it found before the fault.
TEST_F(ConfigFile, MissingRequiredKeyGivesDefaultsForEverything) {
  write(
      R"({"server_url":"https://custom","tokens":[{"id":"i","label":"l","token":"t","enabled":true}],)"
      R"("auto_start":false})");
  EXPECT_EQ(AppConfig::load(store_), AppConfig{});
}

// A token written in the clear is protected in the file at load time, while a token that is
// already protected is read through the key.
TEST_F(ConfigFile, PlainTokenIsReadAndWrittenBackProtectedAtLoad) {
  const std::string protected_value = base64_encode(*protector_->protect("sealed"));
  write(
      R"({"server_url":"s","tokens":[{"id":"i","label":"l","token":"typed-by-hand","enabled":true},)"
      R"({"id":"j","label":"m","token":")" +
      protected_value + R"(","enabled":false}],"auto_start":false,"minimize_to_tray":true})");
  const auto capture = testing::CaptureLogger::install();
  AppConfig config = AppConfig::load(store_);
  ASSERT_EQ(config.tokens.size(), 2u);
  EXPECT_EQ(config.tokens[0].token, "typed-by-hand");
  EXPECT_EQ(config.tokens[1].token, "sealed");

  // On disk at once, without any save: nothing of the typed token is left in the clear.
  const std::string text = read();
  // The typed token no longer appears in the file, yet the file still unprotects to it.
  EXPECT_EQ(text.find("typed-by-hand"), std::string::npos) << text;
  EXPECT_EQ(unprotected(stored_token()), "typed-by-hand");
  // The other fields of the file survive the rewrite, so auto_start stays false.
  EXPECT_NE(text.find(R"("auto_start": false)"), std::string::npos) << text;
  // The warning counts the plain tokens it found and now protected; one here.
  EXPECT_TRUE(
      capture->contains("1 Token stand im Klartext in config.json und ist jetzt "
                        "geschützt gespeichert"));
  // Loading the rewritten file gives the same record, both tokens in plain form.
  EXPECT_EQ(AppConfig::load(store_), config);
}

// A stored value that does not authenticate under this store's key is taken as a plain token.
// Whatever it looks like, the next save protects it.
TEST_F(ConfigFile, ValueThatTheKeyDoesNotAuthenticateIsAPlainToken) {
  platform::SecretStoreOptions other;
  other.key_file = root_ / "other" / "key";
  other.use_secret_service = false;
  // A second store over its own key file, so that values it protects do not authenticate under the
  // fixture's key.
  platform::SecretStore foreign(other);
  // Protected with another key, or typed by hand with the same look: "AQ" and 29 bytes or more.
  const std::string values[] = {base64_encode(*foreign.protect("x")), "AQ" + std::string(40, 'x'),
                                "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGR0e"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    write(R"({"server_url":"s","tokens":[{"id":"i","label":"l","token":")" + value +
          R"(","enabled":true}],"auto_start":true,"minimize_to_tray":true})");
    AppConfig config = AppConfig::load(store_);
    ASSERT_EQ(config.tokens.at(0).token, value);
    // The save protects the value, so the stored text changes, unprotects to the value, and loads
    // back as the value.
    ASSERT_TRUE(AppConfig::save(store_, config));
    EXPECT_NE(stored_token(), value);
    EXPECT_EQ(unprotected(stored_token()), value);
    EXPECT_EQ(AppConfig::load(store_).tokens.at(0).token, value);
  }
}

// A value protected under a key that cannot be reached at load is kept as it is and written back
// unchanged, not protected a second time.
TEST_F(ConfigFile, TokenWhoseKeyIsOutOfReachSurvivesASave) {
  AppConfig config;
  config.tokens.push_back({"i", "l", "geheim", true});
  ASSERT_TRUE(AppConfig::save(store_, config));
  const std::string stored = stored_token();

  // Another run whose key lives in a Secret Service that does not answer: the value is taken as
  // it is and written back as it is, not protected a second time.
  platform::SecretStoreOptions other;
  other.key_file = root_ / "other" / "key";
  other.use_secret_service = true;
  fs::create_directories(other.key_file.parent_path());
  // The marker file beside the key file tells this store that its key lives in the Secret Service.
  ASSERT_TRUE(write_file_atomic(other.key_file.parent_path() / "key.in-secret-service", "x\n"));
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = bus ? bus : "";
  // Points the session bus at a socket that does not exist, so the Secret Service never answers.
  // The old value is saved first so it can be put back.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  const ConfigStore elsewhere{store_.data_folder, std::make_shared<platform::SecretStore>(other)};
  auto loaded = AppConfig::load(elsewhere);
  ASSERT_EQ(loaded.tokens.at(0).token, stored);
  const auto saved = AppConfig::save(elsewhere, loaded);
  // The environment is put back before any assertion below, because a failing ASSERT returns at
  // once and would leave the false bus address for the later tests.
  if (bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(saved) << saved.error();
  // The stored text is byte for byte the one the first save wrote.
  EXPECT_EQ(stored_token(), stored);

  // The fixture's own store still reaches the key and decodes the untouched value.
  EXPECT_EQ(AppConfig::load(store_).tokens.at(0).token, "geheim");

  // A token that merely has the shape of protected data is protected like any other.
  const std::string shaped = base64_encode(std::string(1, '\x01') + std::string(40, 'A'));
  config.tokens[0].token = shaped;
  ASSERT_TRUE(AppConfig::save(store_, config));
  EXPECT_NE(stored_token(), shaped);
  EXPECT_EQ(AppConfig::load(store_).tokens.at(0).token, shaped);
}

// When a token cannot be protected, the save fails and the file on disk stays as it was.
TEST_F(ConfigFile, RefusesToWriteTokensItCannotProtect) {
  write("{}");
  const ConfigStore refusing{store_.data_folder, std::make_shared<RefusingProtector>()};
  AppConfig config;
  config.tokens = {TokenEntry{"i", "l", "secret", true}};
  const auto saved = AppConfig::save(refusing, config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(read(), "{}");

  // With no protector at all a save holding tokens fails, while a save with no tokens succeeds,
  // because there is nothing to protect.
  const ConfigStore none{store_.data_folder, nullptr};
  EXPECT_FALSE(AppConfig::save(none, config).has_value());
  config.tokens.clear();
  EXPECT_TRUE(AppConfig::save(none, config).has_value());
}

// reason is the part of the warning in parentheses. text is a std::string, so the table below is
// const rather than constexpr.
struct BrokenCase {
  std::string_view what;
  std::string text;
  std::string_view reason;
};

const BrokenCase kBrokenCases[] = {
    {"not json", "not json", "line 1 column 2: expected ident"},
    {"a required key missing",
     R"({"server_url":"s","tokens":[{"id":"i","label":"l","token":"t","enabled":true}],)"
     R"("auto_start":false})",
     "line 1 column 98: missing field `minimize_to_tray`"},
    {"a wrong type", R"({"server_url":"s","auto_start":1,"minimize_to_tray":true})",
     "line 1 column 32: auto_start: invalid type: integer `1`, expected a boolean"},
    // The text found is left out: it may be a token in the wrong place.
    {"a string in the wrong place",
     R"({"server_url":"s","tokens":"tok-4711","auto_start":true,"minimize_to_tray":true})",
     "line 1 column 28: tokens: invalid type: string, expected a sequence"},
    {"a duplicate key",
     R"({"server_url":"s","server_url":"t","auto_start":true,"minimize_to_tray":true})",
     "line 1 column 32: server_url: duplicate field `server_url`"},
    {"trailing characters", R"({"server_url":"s","auto_start":true,"minimize_to_tray":true},)",
     "line 1 column 61: trailing characters"},
    {"cut short", "{\n  \"server_url\": \"s\",\n  \"tokens\": [\n    {\n      \"id\": \"i\",",
     "line 5 column 17: tokens[0]: EOF while parsing an object"},
    {"not UTF-8", "{\"server_url\":\"\xff\",\"auto_start\":true,\"minimize_to_tray\":true}",
     "line 1 column 16: invalid unicode code point"},
    {"a known key out of range", R"({"server_url":"s","auto_start":1e400,"minimize_to_tray":true})",
     "line 1 column 32: auto_start: number out of range"},
    // The file as a user edits it: the place of the fault and the field it is in.
    {"a string for a boolean in an entry",
     "{\n  \"server_url\": \"s\",\n  \"tokens\": [\n    {\n      \"id\": \"i\",\n"
     "      \"label\": \"l\",\n      \"token\": \"t\",\n      \"enabled\": \"yes\"\n    }\n  ],\n"
     "  \"auto_start\": true,\n  \"minimize_to_tray\": true\n}",
     "line 8 column 18: tokens[0].enabled: invalid type: string, expected a boolean"},
    {"a trailing comma",
     "{\n  \"server_url\": \"s\",\n  \"tokens\": [],\n  \"auto_start\": true,\n"
     "  \"minimize_to_tray\": true,\n}",
     "line 6 column 1: trailing comma"},
    {"a field missing in the second entry",
     R"({"server_url":"s","tokens":[{"id":"i","label":"l","token":"t","enabled":true},)"
     R"({"id":"j","label":"m","token":"u"}],"auto_start":true,"minimize_to_tray":true})",
     "line 1 column 79: tokens[1]: missing field `enabled`"},
};

// Each unloadable file gives the defaults, stays in place unchanged, is copied byte for byte to
// config.json.broken and is reported by exactly one warning.
TEST_F(ConfigFile, UnloadableFileGivesDefaultsOneWarningAndACopy) {
  const fs::path kept = store_.data_folder / "config.json.broken";
  for (const auto& c : kBrokenCases) {
    SCOPED_TRACE(c.what);
    // Removed before each case so that the check of the copy sees the copy made for this case.
    fs::remove(kept);
    write(c.text);
    auto log = testing::CaptureLogger::install();
    EXPECT_EQ(AppConfig::load(store_), AppConfig{});
    EXPECT_EQ(read(), c.text);
    EXPECT_EQ(read_file(kept).value_or("<none>"), c.text);
    // Exactly one line: loading a broken file logs nothing besides the one warning, which names
    // the reason and the copy.
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0].level, core::log::Level::Warn);
    EXPECT_EQ(log->lines()[0].message,
              fmt::format("config.json konnte nicht gelesen werden ({}); es gelten die "
                          "Standardwerte, die Datei ist als {} gesichert",
                          c.reason, kept.string()));
  }
  // Detaches the capture; the capture object goes out of scope with the test.
  core::log::set_logger(nullptr);
}

// The copy made at load is not made or announced again by later saves. A file that breaks while
// the program runs is copied at the next save to the next free name.
TEST_F(ConfigFile, UnloadableFileIsKeptBesideBeforeFirstSave) {
  const std::string broken =
      R"({"server_url":"s","tokens":[{"id":"i","label":"l","token":"t","enabled":true}])";
  write(broken);
  const fs::path kept = store_.data_folder / "config.json.broken";
  auto log = testing::CaptureLogger::install();
  AppConfig config = AppConfig::load(store_);
  EXPECT_EQ(config, AppConfig{});
  EXPECT_EQ(read_file(kept).value_or(""), broken);

  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  EXPECT_EQ(read_file(kept).value_or(""), broken);
  EXPECT_TRUE(AppConfig::from_json(read()).has_value());
  // Still one line after the first save, so the save neither copied again nor logged.
  EXPECT_EQ(log->lines().size(), 1u);  // the copy is not made, nor announced, twice

  config.auto_start = false;
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  EXPECT_EQ(read_file(kept).value_or(""), broken);

  // Broken while the program runs: kept at the save, beside the first copy, which stays.
  write("not json");
  // The save finds a broken file and keeps it before replacing it. config.json.broken is taken, so
  // it goes to config.json.broken.1.
  ASSERT_TRUE(AppConfig::save(store_, config).has_value());
  EXPECT_EQ(read_file(kept).value_or(""), broken);
  const fs::path second = store_.data_folder / "config.json.broken.1";
  EXPECT_EQ(read_file(second).value_or(""), "not json");
  ASSERT_EQ(log->lines().size(), 2u);
  // This message, logged at a save, names the copy but does not say that defaults apply, unlike
  // the one logged at load.
  EXPECT_EQ(log->lines()[1].message,
            "config.json konnte nicht gelesen werden (line 1 column 2: expected ident) und wurde "
            "als " +
                second.string() + " gesichert");

  // Nothing to keep of a file of white space; the reason is still given.
  log->clear();
  write(" \n");
  EXPECT_EQ(AppConfig::load(store_), AppConfig{});
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].message,
            "config.json konnte nicht gelesen werden (line 2 column 1: EOF while parsing a "
            "value); es gelten die Standardwerte");
  EXPECT_FALSE(fs::exists(store_.data_folder / "config.json.broken.2"));
  core::log::set_logger(nullptr);
}

// A file that cannot be read cannot be copied: the save moves it aside under the next free copy
// name, past an earlier copy, instead of writing over it. Root reads every file, so as root the
// save runs in a child that has given up root.
TEST_F(ConfigFile, SaveMovesAsideAFileItCannotRead) {
  // An unreadable file cannot be copied, so the save renames it to the next free copy name and
  // leaves the earlier copy as it is.
  write("{\"server_url\": \"kept\"");
  const fs::path earlier = store_.data_folder / "config.json.broken";
  // Takes config.json.broken, so the moved file must go to config.json.broken.1.
  ASSERT_TRUE(write_file_atomic(earlier, "earlier copy"));
  // Mode 0 makes the file unreadable to anyone but root.
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& p : {root_.path(), root_ / "data", store_.data_folder, file()}) {
      // 65534 is given as the owner of the folders and the file so the child, running under that
      // id after dropping root, can still rename inside the data folder.
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  auto log = testing::CaptureLogger::install();
  // Only root forks. Otherwise child stays 0 and the save runs in this process, on the child==0
  // branch.
  const pid_t child = root ? ::fork() : 0;
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid comes first because after setuid the process no longer has the right to change its
    // group. Exit code 3 means the drop failed, 1 means the save failed.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto saved = AppConfig::save(store_, AppConfig{});
    if (root) ::_exit(saved.has_value() ? 0 : 1);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  } else {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const fs::path moved = store_.data_folder / "config.json.broken.1";
  // The moved file keeps mode 0, so it is opened up before its content is read.
  ASSERT_EQ(::chmod(moved.c_str(), 0600), 0);
  EXPECT_EQ(read_file(moved).value_or("<none>"), "{\"server_url\": \"kept\"");
  EXPECT_EQ(read_file(earlier).value_or("<none>"), "earlier copy");
  // What is left in place is a fresh file holding the defaults.
  EXPECT_EQ(AppConfig::from_json(read()), AppConfig{});
  // As root the message was logged in the child, whose capture this process cannot see.
  if (!root) {
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0].message,
              "config.json konnte nicht gelesen werden (Permission denied (os error 13)) und "
              "wurde als " +
                  moved.string() + " gesichert");
  }
  core::log::set_logger(nullptr);
}

// At a save, temporary files of the configuration and of its broken copy that are an hour old are
// removed. A fresh one is kept, since another instance may still be writing it, and so is a file
// of another name.
TEST_F(ConfigFile, StaleTemporaryFilesGoAtTheNextSave) {
  fs::create_directories(store_.data_folder);
  const fs::path stale = store_.data_folder / ".config.json.tmp-Ab12Cd";
  const fs::path stale_copy = store_.data_folder / ".config.json.broken.tmp-Xy34Zw";
  const fs::path fresh = store_.data_folder / ".config.json.tmp-Fresh1";
  const fs::path other = store_.data_folder / ".other.tmp-Ab12Cd";
  // All four are written now, so they would all count as fresh if their times were not set back.
  for (const auto& p : {stale, stale_copy, fresh, other}) {
    ASSERT_TRUE(write_file_atomic(p, "{\n  \"server_url\": "));
  }
  // Left by a save that was killed an hour ago; a save of another instance may own a new one.
  for (const auto& p : {stale, stale_copy, other}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_TRUE(AppConfig::save(store_, AppConfig{}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_copy));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(AppConfig::from_json(read()).has_value());
}

// Places a directory where the file should be, so the final step of the save fails with the
// system's text for EISDIR and its number.
TEST_F(ConfigFile, FailedWriteReportsSystemTextAndCode) {
  fs::create_directories(file() / "in-the-way");
  const auto saved = AppConfig::save(store_, AppConfig{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  // No temporary file is left behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(store_.data_folder)) {
    (void)e;
    ++entries;
  }
  // The only entry left is the config.json directory itself, so the save removed its temporary
  // file on failure.
  EXPECT_EQ(entries, 1u);
}

// Six threads each save their own record 20 times at once. At the end the file must hold one of
// the six records whole.
TEST_F(ConfigFile, OverlappingSavesLeaveOneCompleteRecord) {
  std::vector<AppConfig> configs(6);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    configs[i].server_url = "https://writer-" + std::to_string(i);
    // Record i has i+1 entries whose labels are 200 copies of a letter of its own, so a file mixed
    // from two saves would match none of the records.
    for (std::size_t k = 0; k <= i; ++k) {
      configs[i].tokens.push_back(TokenEntry{std::to_string(k),
                                             std::string(200, 'a' + static_cast<char>(i)),
                                             "token-" + std::to_string(i), true});
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        // A save that fails sets the flag; EXPECT cannot be used from these threads.
        if (!AppConfig::save(store_, configs[i])) failed = true;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(failed);
  const AppConfig loaded = AppConfig::load(store_);
  // The loaded record must equal one writer's record exactly. When it does not, the file is
  // printed.
  EXPECT_NE(std::find(configs.begin(), configs.end(), loaded), configs.end()) << read();
  // Each save keeps a broken file it finds, so the absence of a copy shows that no save ever found
  // a torn file.
  EXPECT_FALSE(fs::exists(store_.data_folder / "config.json.broken"));
}

}  // namespace
}  // namespace quorvane::core
