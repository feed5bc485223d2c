/*
 * Turns the update endpoint's JSON text into an UpdateManifest and stops at the first member that
 * is missing or has the wrong type. The text goes through network::parse_json_reply, and two
 * string helpers then read each member, so every error names the member by its dotted path.
 * Members are read in a fixed order: version, notes, pub_date, platforms. Errors are reported in
 * that same order.
 */
#include "update/update_manifest.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "network/wire_json.hpp"

namespace quorvane::update {
namespace {

namespace json = boost::json;

// A member that must be a string; "platforms.linux-x86_64.url" style names in the errors.
std::expected<std::string, std::string> required_string(const json::object& object,
                                                        std::string_view key,
                                                        std::string_view name) {
  // `key` is what gets looked up and `name` is only what the error shows, so a nested "url" can be
  // reported as "platforms.linux-x86_64.url".
  const json::value* value = object.if_contains(key);
  if (!value) return std::unexpected(fmt::format("\"{}\" is missing", name));
  if (!value->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", name));
  return std::string(value->get_string());
}

std::expected<std::optional<std::string>, std::string> optional_string(const json::object& object,
                                                                       std::string_view key) {
  const json::value* value = object.if_contains(key);
  // Null counts as absent, so {"notes": null} and a manifest without "notes" both give an empty
  // optional. A number or an object there is an error.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return std::optional<std::string>(std::string(value->get_string()));
}

}  // namespace

std::expected<UpdateManifest, std::string> UpdateManifest::parse(std::string_view text) {
  std::string parse_error;
  const auto value = network::parse_json_reply(text, &parse_error);
  // parse_json_reply fills parse_error on failure, and that text is returned as it is.
  if (!value) return std::unexpected(parse_error);
  if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
  const json::object& root = value->get_object();

  UpdateManifest manifest;
  auto version = required_string(root, "version", "version");
  if (!version) return std::unexpected(std::move(version.error()));
  manifest.version = std::move(*version);

  auto notes = optional_string(root, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  manifest.notes = std::move(*notes);

  auto date = optional_string(root, "pub_date");
  if (!date) return std::unexpected(std::move(date.error()));
  if (*date) {
    auto parsed = parse_rfc3339(**date);
    // A date that is present but not RFC 3339 fails the whole manifest, and the error is prefixed
    // with the member's name.
    if (!parsed) return std::unexpected(fmt::format("\"pub_date\": {}", parsed.error()));
    manifest.pub_date = *parsed;
  }

  const json::value* platforms = root.if_contains("platforms");
  if (!platforms) return std::unexpected(std::string("\"platforms\" is missing"));
  if (!platforms->is_object())
    return std::unexpected(std::string("\"platforms\" is not an object"));
  // Every platform entry is checked, not only the one the caller will use. A malformed entry for
  // any platform rejects the whole manifest.
  for (const auto& [key, entry] : platforms->get_object()) {
    const std::string prefix = fmt::format("platforms.{}", std::string_view(key));
    if (!entry.is_object()) return std::unexpected(fmt::format("\"{}\" is not an object", prefix));
    auto url = required_string(entry.get_object(), "url", prefix + ".url");
    if (!url) return std::unexpected(std::move(url.error()));
    auto signature = required_string(entry.get_object(), "signature", prefix + ".signature");
    if (!signature) return std::unexpected(std::move(signature.error()));
    manifest.platforms.emplace(std::string(key),
                               PlatformPackage{std::move(*url), std::move(*signature)});
  }
  return manifest;
}

}  // namespace quorvane::update
