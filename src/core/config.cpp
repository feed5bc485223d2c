#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/base64.hpp"
#include "core/config_text.hpp"
#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {
namespace {

using json_reader::duplicate_field;
using json_reader::invalid_length;
using json_reader::missing_field;
using json_reader::Result;
using json_reader::Shape;

// ----- the schema: field names, their order in the array form, types and defaults ----------

constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kConfigStruct = "struct AppConfig";
constexpr std::string_view kEntryStruct = "struct TokenEntry";
constexpr std::string_view kConfigSeq = "struct AppConfig with 5 elements";
constexpr std::string_view kEntrySeq = "struct TokenEntry with 4 elements";
constexpr std::string_view kFewer = "fewer elements in array";
constexpr std::array<std::string_view, 4> kEntryFields{"id", "label", "token", "enabled"};
constexpr std::array<std::string_view, 5> kConfigFields{"server_url", "token", "tokens",
                                                        "auto_start", "minimize_to_tray"};

template <class S>
Result<void> read_into(S& s, std::optional<std::string>& slot, std::string_view name) {
  if (slot) return std::unexpected(duplicate_field(name));
  auto v = s.read_string(kString);
  if (!v) return std::unexpected(v.error());
  slot = std::move(*v);
  return {};
}

template <class S>
Result<void> read_into(S& s, std::optional<bool>& slot, std::string_view name) {
  if (slot) return std::unexpected(duplicate_field(name));
  auto v = s.read_bool(kBoolean);
  if (!v) return std::unexpected(v.error());
  slot = *v;
  return {};
}

template <class S>
Result<void> read_into(S& s, std::optional<std::vector<TokenEntry>>& slot, std::string_view name);

// A record as a map (its fields by name, other members skipped) or as a sequence of exactly its
// fields in order, each field read into its slot (the slots in the fields' order). Whether the
// required fields came is the caller's to check; a sequence of the right length brings them all.
template <class S, std::size_t N, class... Slots>
Result<void> read_record(S& s, const std::array<std::string_view, N>& fields,
                         std::string_view struct_name, std::string_view seq_name, Slots&... slots) {
  static_assert(sizeof...(Slots) == N);
  const auto read_field = [&](std::size_t i, std::string_view name, S& v) {
    Result<void> result;
    std::size_t at = 0;
    static_cast<void>(((at++ == i && (result = read_into(v, slots, name), true)) || ...));
    return result;
  };
  auto shape = s.shape();
  if (!shape) return std::unexpected(shape.error());
  if (*shape == Shape::Map) {
    return s.for_each_member([&](std::string_view key, S& v) -> Result<void> {
      const auto field = std::ranges::find(fields, key);
      if (field == fields.end()) return v.skip();
      return read_field(static_cast<std::size_t>(field - fields.begin()), key, v);
    });
  }
  if (*shape == Shape::Seq) {
    auto count = s.for_each_element([&](std::size_t i, S& v) -> Result<void> {
      return i < N ? read_field(i, fields[i], v) : v.skip();
    });
    if (!count) return std::unexpected(count.error());
    if (*count < N) return std::unexpected(invalid_length(*count, seq_name));
    if (*count > N) return std::unexpected(invalid_length(*count, kFewer));
    return {};
  }
  return std::unexpected(s.invalid_type_here(struct_name));
}

template <class S>
Result<TokenEntry> read_entry(S& s) {
  std::optional<std::string> id, label, token;
  std::optional<bool> enabled;
  auto r = read_record(s, kEntryFields, kEntryStruct, kEntrySeq, id, label, token, enabled);
  if (!r) return std::unexpected(r.error());
  if (!id) return std::unexpected(missing_field("id"));
  if (!label) return std::unexpected(missing_field("label"));
  if (!token) return std::unexpected(missing_field("token"));
  if (!enabled) return std::unexpected(missing_field("enabled"));
  return TokenEntry{std::move(*id), std::move(*label), std::move(*token), *enabled};
}

template <class S>
Result<void> read_into(S& s, std::optional<std::vector<TokenEntry>>& slot, std::string_view name) {
  if (slot) return std::unexpected(duplicate_field(name));
  auto shape = s.shape();
  if (!shape) return std::unexpected(shape.error());
  if (*shape != Shape::Seq) return std::unexpected(s.invalid_type_here(kSequence));
  std::vector<TokenEntry> entries;
  auto count = s.for_each_element([&](std::size_t, S& v) -> Result<void> {
    auto entry = read_entry(v);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!count) return std::unexpected(count.error());
  slot = std::move(entries);
  return {};
}

template <class S>
Result<AppConfig> read_config(S& s) {
  std::optional<std::string> server_url, token;
  std::optional<std::vector<TokenEntry>> tokens;
  std::optional<bool> auto_start, minimize_to_tray;
  // token and tokens have defaults, but auto_start and minimize_to_tray come after them, so any
  // sequence shorter than five values lacks a required one.
  auto r = read_record(s, kConfigFields, kConfigStruct, kConfigSeq, server_url, token, tokens,
                       auto_start, minimize_to_tray);
  if (!r) return std::unexpected(r.error());
  if (!server_url) return std::unexpected(missing_field("server_url"));
  if (!auto_start) return std::unexpected(missing_field("auto_start"));
  if (!minimize_to_tray) return std::unexpected(missing_field("minimize_to_tray"));
  AppConfig config;
  config.server_url = std::move(*server_url);
  config.token = token ? std::move(*token) : std::string();
  config.tokens = tokens ? std::move(*tokens) : std::vector<TokenEntry>{};
  config.auto_start = *auto_start;
  config.minimize_to_tray = *minimize_to_tray;
  return config;
}

boost::json::object entry_object(const TokenEntry& entry, std::string_view token) {
  return {{"id", entry.id}, {"label", entry.label}, {"token", token}, {"enabled", entry.enabled}};
}

// ----- the file ---------------------------------------------------------------------------

constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kBrokenSuffix = ".broken";
constexpr std::string_view kMigratedLabel = "Haupt-Token";
constexpr std::string_view kProtectFailed = "Token konnte nicht geschützt gespeichert werden";
// The temporary files of write_file_atomic beside config.json and its copies.
constexpr std::string_view kTempPrefix = ".config.json";
constexpr std::string_view kTempMarker = ".tmp-";
constexpr auto kStaleTempAge = std::chrono::minutes(1);

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// A stored value is taken as protected only when it decodes and unprotects to UTF-8 text;
// anything else is a token somebody wrote into the file by hand. in_clear is set for such a
// token, but not for protected data whose key is out of reach.
std::string stored_to_plain(const ConfigStore& store, const std::string& stored, bool& in_clear) {
  in_clear = false;
  if (!store.protector) return stored;
  auto bytes = base64_decode(stored);
  if (!bytes) {
    in_clear = true;
    return stored;
  }
  auto plain = store.protector->unprotect(*bytes);
  if (!plain || !is_valid_utf8(*plain)) {
    in_clear = !store.protector->could_not_unprotect(*bytes);
    return stored;
  }
  return std::move(*plain);
}

bool only_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A string found where something else belongs may be a token typed into the wrong place
// ("tokens": "<token>"): the log line names the type, never the text.
std::string reason_for_log(std::string_view reason) {
  constexpr std::string_view kStringFound = "invalid type: string ";
  const auto expected = reason.rfind(", expected ");
  if (!reason.starts_with(kStringFound) || expected == std::string_view::npos) {
    return std::string(reason);
  }
  return fmt::format("invalid type: string{}", reason.substr(expected));
}

Result<AppConfig> read_text(json_reader::TextSource& source, std::string_view text) {
  if (const std::size_t valid = valid_utf8_prefix(text); valid != text.size()) {
    return std::unexpected(source.error_at("invalid unicode code point", valid));
  }
  auto config = read_config(source);
  if (!config) {
    source.note_error();
    return config;
  }
  if (auto end = source.finish(); !end) return std::unexpected(end.error());
  return config;
}

// The reader's text with the place it arose in front: "line 8 column 18: tokens[0].enabled:
// invalid type: string, expected a boolean", "line 6 column 1: trailing comma".
std::string located_reason(const json_reader::TextSource& source, std::string_view reason) {
  std::string what = reason_for_log(reason);
  if (const auto at = what.rfind(" at line ");
      at != std::string::npos && what.find(" column ", at) != std::string::npos) {
    what.erase(at);
  }
  const auto& where = source.where();
  if (!where) return what;
  const auto [line, column] = source.line_column(where->at);
  return fmt::format("line {} column {}: {}{}", line, column,
                     where->path.empty() ? "" : where->path + ": ", what);
}

// Why a file's text does not load, placed as in located_reason; nullopt when it loads.
std::optional<std::string> why_unloadable(std::string_view text) {
  json_reader::TextSource source(text, /*trace=*/true);
  auto parsed = read_text(source, text);
  if (parsed) return std::nullopt;
  return located_reason(source, parsed.error());
}

std::filesystem::path broken_name(const std::filesystem::path& path, int n) {
  std::filesystem::path copy = path;
  copy += kBrokenSuffix;
  if (n > 0) copy += fmt::format(".{}", n);
  return copy;
}

struct KeptCopy {
  std::filesystem::path path;
  bool written_now = false;
};

// A config.json that does not load would lose its tokens to the next save; a copy of it is kept
// beside it. An existing copy with other content is not overwritten. Nothing is kept of a file
// that holds nothing but white space.
std::expected<std::optional<KeptCopy>, std::string> keep_copy(const std::filesystem::path& path,
                                                              const std::string& content) {
  if (only_whitespace(content)) return std::nullopt;
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path copy = broken_name(path, n);
    std::error_code ec;
    if (std::filesystem::exists(copy, ec)) {
      const auto existing = read_own_file(copy);
      if (existing && *existing == content) return KeptCopy{copy, false};
      continue;
    }
    if (auto written = write_file_atomic(copy, content, 0600); !written) {
      return std::unexpected(written.error());
    }
    return KeptCopy{copy, true};
  }
  return std::nullopt;
}

// A file that cannot be read (no read access, say) cannot be copied: it is moved aside under
// the first free copy name, so the save neither overwrites it nor an earlier copy.
std::expected<void, std::string> move_aside(const std::filesystem::path& path,
                                            std::string_view why) {
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path copy = broken_name(path, n);
    std::error_code ec;
    if (std::filesystem::symlink_status(copy, ec).type() != std::filesystem::file_type::not_found) {
      continue;
    }
    std::filesystem::rename(path, copy, ec);
    if (ec) return std::unexpected(io_error_text(ec.value()));
    core::log::warn(core::log::target::kLib,
                    "config.json konnte nicht gelesen werden ({}) und wurde als {} gesichert", why,
                    copy.string());
    return {};
  }
  // Every copy name taken: the save fails rather than lose the file.
  return std::unexpected(io_error_text(EEXIST));
}

// The file may have been broken after it was loaded (edited by hand while the program runs).
std::expected<void, std::string> keep_unloadable_file(const std::filesystem::path& path) {
  const auto content = read_own_file(path);
  if (!content) {
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular) {
      return move_aside(path, content.error());
    }
    return {};
  }
  const auto why = why_unloadable(*content);
  if (!why) return {};
  auto kept = keep_copy(path, *content);
  if (!kept) return std::unexpected(kept.error());
  if (*kept && (*kept)->written_now) {
    core::log::warn(core::log::target::kLib,
                    "config.json konnte nicht gelesen werden ({}) und wurde als {} gesichert", *why,
                    (*kept)->path.string());
  }
  return {};
}

// One line that says why the defaults apply and where the unloadable file's content is kept.
void warn_unloadable(const std::filesystem::path& path, std::string_view reason,
                     const std::optional<std::string>& content) {
  const std::string why = reason_for_log(reason);
  std::expected<std::optional<KeptCopy>, std::string> kept = std::optional<KeptCopy>{};
  if (content) kept = keep_copy(path, *content);
  if (!kept) {
    core::log::warn(
        core::log::target::kLib,
        "config.json konnte nicht gelesen werden ({}); es gelten die Standardwerte, die "
        "Sicherungskopie schlug fehl: {}",
        why, kept.error());
  } else if (*kept) {
    core::log::warn(
        core::log::target::kLib,
        "config.json konnte nicht gelesen werden ({}); es gelten die Standardwerte, die "
        "Datei ist als {} gesichert",
        why, (*kept)->path.string());
  } else {
    core::log::warn(core::log::target::kLib,
                    "config.json konnte nicht gelesen werden ({}); es gelten die Standardwerte",
                    why);
  }
}

// A save killed between writing its temporary file and renaming it leaves that file behind.
// Only files older than any save could take are removed: another instance may be saving now.
void remove_stale_temp_files(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kTempPrefix) || name.find(kTempMarker) == std::string::npos) continue;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec)) continue;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec || now - modified < kStaleTempAge) continue;
    std::filesystem::remove(entry.path(), entry_ec);
  }
}

}  // namespace

std::expected<AppConfig, std::string> AppConfig::from_json(std::string_view text) {
  json_reader::TextSource source(text);
  return read_text(source, text);
}

std::expected<AppConfig, std::string> AppConfig::from_json(const boost::json::value& value) {
  json_reader::ValueSource source(value);
  return read_config(source);
}

boost::json::object TokenEntry::to_json() const { return entry_object(*this, token); }

boost::json::object AppConfig::to_json() const {
  boost::json::array entries;
  for (const auto& entry : tokens) entries.push_back(entry_object(entry, entry.token));
  return {{"server_url", server_url},
          {"tokens", std::move(entries)},
          {"auto_start", auto_start},
          {"minimize_to_tray", minimize_to_tray}};
}

std::filesystem::path config_path(const ConfigStore& store) {
  make_private_folder(store.data_folder);
  return store.data_folder / kConfigFileName;
}

AppConfig AppConfig::load(const ConfigStore& store, ConfigSource* source_out) {
  ConfigSource ignored;
  ConfigSource& from = source_out ? *source_out : ignored;
  from = ConfigSource::Unreadable;
  const std::filesystem::path path = config_path(store);
  std::error_code ec;
  // A link that leads nowhere is a file that cannot be read, not a missing one.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    from = ConfigSource::Missing;
    return AppConfig{};
  }
  const auto text = read_own_file(path);
  if (!text) {
    warn_unloadable(path, text.error(), std::nullopt);
    return AppConfig{};
  }
  json_reader::TextSource source(*text, /*trace=*/true);
  auto parsed = read_text(source, *text);
  if (!parsed) {
    warn_unloadable(path, located_reason(source, parsed.error()), *text);
    return AppConfig{};
  }
  from = ConfigSource::File;
  AppConfig config = std::move(*parsed);
  std::size_t in_clear = 0;
  for (auto& entry : config.tokens) {
    bool clear = false;
    entry.token = stored_to_plain(store, entry.token, clear);
    if (clear) ++in_clear;
  }

  if (config.tokens.empty() && !config.token.empty()) {
    config.tokens.push_back(
        TokenEntry{new_uuid_v4(), std::string(kMigratedLabel), config.token, true});
    config.token.clear();
    // While the file keeps its older form the migration simply runs again at the next start.
    (void)save(store, config);
  } else if (in_clear > 0) {
    // Left as it is, a token typed into the file would stay readable until something saves,
    // which a client without a window may never do.
    if (auto saved = save(store, config)) {
      core::log::info(core::log::target::kLib,
                      "{} Token stand im Klartext in config.json und ist jetzt geschützt "
                      "gespeichert",
                      in_clear);
    } else {
      core::log::warn(core::log::target::kLib,
                      "{} Token steht im Klartext in config.json und konnte nicht geschützt "
                      "gespeichert werden: {}",
                      in_clear, saved.error());
    }
  }
  return config;
}

std::expected<void, std::string> AppConfig::save(const ConfigStore& store,
                                                 const AppConfig& config) {
  std::lock_guard lock(save_mutex());
  const std::filesystem::path path = config_path(store);

  std::vector<std::string> stored;
  stored.reserve(config.tokens.size());
  for (const auto& entry : config.tokens) {
    // Without protection the token would reach the disk in the clear: refuse instead.
    if (!store.protector) return std::unexpected(std::string(kProtectFailed));
    // A value that load could not unprotect (its key was out of reach then) is still the
    // protected token: protecting it again would lose the token for good.
    if (auto bytes = base64_decode(entry.token);
        bytes && store.protector->could_not_unprotect(*bytes)) {
      stored.push_back(entry.token);
      continue;
    }
    auto protected_bytes = store.protector->protect(entry.token);
    if (!protected_bytes) return std::unexpected(std::string(kProtectFailed));
    stored.push_back(base64_encode(*protected_bytes));
  }
  const std::string text = config_file_text(config, stored);

  if (auto kept = keep_unloadable_file(path); !kept) return kept;
  remove_stale_temp_files(path.parent_path());
  return write_file_atomic(path, text, 0600);
}

}  // namespace quorvane::core
