#include "core/config.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "core/base64.hpp"
#include "core/config_text.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace quorvane::core {
namespace {

constexpr std::string_view kConfigFileName = "config.json";
constexpr std::string_view kBrokenSuffix = ".broken";
constexpr std::string_view kMigratedLabel = "Haupt-Token";
constexpr std::string_view kProtectFailed = "Token konnte nicht geschützt gespeichert werden";

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// A stored value is taken as protected only when it decodes and unprotects to UTF-8 text;
// anything else is a token somebody wrote into the file by hand.
std::string stored_to_plain(const ConfigStore& store, const std::string& stored) {
  if (!store.protector) return stored;
  auto bytes = base64_decode(stored);
  if (!bytes) return stored;
  auto plain = store.protector->unprotect(*bytes);
  if (!plain || !is_valid_utf8(*plain)) return stored;
  return std::move(*plain);
}

bool only_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool loads(const std::string& text) {
  return is_valid_utf8(text) && AppConfig::from_json(text).has_value();
}

// A config.json that does not load would lose its tokens to the next save; keep a copy of it
// beside it first. An existing copy with other content is not overwritten.
std::expected<void, std::string> keep_unloadable_file(const std::filesystem::path& path) {
  const auto content = read_file(path);
  if (!content || only_whitespace(*content) || loads(*content)) return {};
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path copy = path;
    copy += kBrokenSuffix;
    if (n > 0) copy += fmt::format(".{}", n);
    std::error_code ec;
    if (std::filesystem::exists(copy, ec)) {
      const auto existing = read_file(copy);
      if (existing && *existing == *content) return {};
      continue;
    }
    if (auto written = write_file_atomic(copy, *content, 0600); !written) return written;
    log::warn(log::target::kLib,
              "config.json konnte nicht gelesen werden und wurde als {} gesichert", copy.string());
    return {};
  }
  return {};
}

}  // namespace

std::filesystem::path config_path(const ConfigStore& store) {
  std::error_code ec;
  std::filesystem::create_directories(store.data_folder, ec);
  return store.data_folder / kConfigFileName;
}

AppConfig AppConfig::load(const ConfigStore& store) {
  const std::filesystem::path path = config_path(store);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return AppConfig{};
  const auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return AppConfig{};
  auto parsed = from_json(std::string_view(*text));
  if (!parsed) return AppConfig{};
  AppConfig config = std::move(*parsed);
  for (auto& entry : config.tokens) entry.token = stored_to_plain(store, entry.token);

  if (config.tokens.empty() && !config.token.empty()) {
    config.tokens.push_back(
        TokenEntry{new_uuid_v4(), std::string(kMigratedLabel), config.token, true});
    config.token.clear();
    // While the file keeps its older form the migration simply runs again at the next start.
    (void)save(store, config);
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
  return write_file_atomic(path, text, 0600);
}

}  // namespace quorvane::core
