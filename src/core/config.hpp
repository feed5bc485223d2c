#pragma once
// The configuration record and its file config.json in the data folder.

#include <boost/json/fwd.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Per-user protection of the token values at rest. protect() returns opaque bytes;
// unprotect() returns nullopt for anything it did not produce.
class TokenProtector {
 public:
  virtual ~TokenProtector() = default;
  virtual std::optional<std::string> protect(std::string_view plain) = 0;
  virtual std::optional<std::string> unprotect(std::string_view data) = 0;
  // Whether unprotect() was given exactly this data, found it to be protected data of this
  // protector's form and could not read it (its key out of reach, say).
  virtual bool could_not_unprotect(std::string_view data) const {
    (void)data;
    return false;
  }
};

// Where config.json lives and how its tokens are protected. The program builds one from the
// platform's data folder; tests point it at a temp folder. A save refuses to write tokens that
// the protector cannot protect (or without a protector), so no token reaches the disk in clear.
struct ConfigStore {
  std::filesystem::path data_folder;
  std::shared_ptr<TokenProtector> protector;
};

// The data folder joined with "config.json"; creates the folder (a failure is ignored).
std::filesystem::path config_path(const ConfigStore& store);

inline constexpr std::string_view kDefaultServerUrl = "https://print.quorvane.app";

struct TokenEntry {
  std::string id;
  std::string label;
  std::string token;
  bool enabled = true;

  boost::json::object to_json() const;  // token in plain text
  bool operator==(const TokenEntry&) const = default;
};

// Where a loaded record came from: config.json, or the defaults because the file was not
// there, or the defaults because it could not be read.
enum class ConfigSource { File, Missing, Unreadable };

struct AppConfig {
  std::string server_url{kDefaultServerUrl};
  std::string token;  // legacy single token: read, never written
  std::vector<TokenEntry> tokens;
  bool auto_start = true;
  bool minimize_to_tray = true;

  // Never fails: missing or broken files give the defaults; a legacy token is migrated and saved,
  // and so is a token found in the clear, at once.
  static AppConfig load(const ConfigStore& store, ConfigSource* source = nullptr);
  // One save at a time process-wide; the error is the system's text with its code.
  static std::expected<void, std::string> save(const ConfigStore& store, const AppConfig& config);

  static std::expected<AppConfig, std::string> from_json(std::string_view text);
  static std::expected<AppConfig, std::string> from_json(const boost::json::value& value);
  // Text overloads: a json::value is constructible from both, which would make a call ambiguous.
  static std::expected<AppConfig, std::string> from_json(const char* text) {
    return from_json(std::string_view(text));
  }
  static std::expected<AppConfig, std::string> from_json(const std::string& text) {
    return from_json(std::string_view(text));
  }
  boost::json::object to_json() const;  // server_url, tokens, auto_start, minimize_to_tray

  bool operator==(const AppConfig&) const = default;
};

}  // namespace quorvane::core
