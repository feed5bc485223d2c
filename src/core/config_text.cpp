/*
 * Builds the pretty-printed config.json text by hand, with two-space indentation, strings escaped
 * through json_string and booleans written as true or false. The token of each entry comes from
 * stored_tokens at the same index, not from the entry itself.
 */
#include "core/config_text.hpp"

#include "core/json_text.hpp"

namespace quorvane::core {
namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Boost.JSON has no pretty form, so the layout is written here; the strings are Boost.JSON's.
std::string config_file_text(const AppConfig& config,
                             const std::vector<std::string>& stored_tokens) {
  std::string out = "{\n  \"server_url\": ";
  out += json_string(config.server_url);
  out += ",\n  \"tokens\": ";
  // An empty token list is written as [] on one line.
  if (config.tokens.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < config.tokens.size(); ++i) {
      const TokenEntry& entry = config.tokens[i];
      out += "    {\n      \"id\": ";
      out += json_string(entry.id);
      out += ",\n      \"label\": ";
      out += json_string(entry.label);
      out += ",\n      \"token\": ";
      // An entry without a stored token gets an empty string; with three entries and two stored
      // tokens, the third is written as "".
      out += json_string(i < stored_tokens.size() ? stored_tokens[i] : std::string());
      out += ",\n      \"enabled\": ";
      out += bool_text(entry.enabled);
      // Only the last entry has no comma after it: with two entries, i=0 closes with "}," and i=1
      // with "}".
      out += i + 1 < config.tokens.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += ",\n  \"auto_start\": ";
  out += bool_text(config.auto_start);
  out += ",\n  \"minimize_to_tray\": ";
  out += bool_text(config.minimize_to_tray);
  out += "\n}";
  return out;
}

}  // namespace quorvane::core
