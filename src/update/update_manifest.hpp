#pragma once
// The static update manifest that the update endpoint serves:
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-03-01T08:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 .minisig>"}}}
// "notes" and "pub_date" may be missing or null; unknown members are ignored.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "update/release_time.hpp"

namespace quorvane::update {

struct PlatformPackage {
  std::string url;
  std::string signature;  // the package's minisign signature file, Base64
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  std::map<std::string, PlatformPackage, std::less<>> platforms;

  // Fails with a text naming the member that is missing or of the wrong form.
  [[nodiscard]] static std::expected<UpdateManifest, std::string> parse(std::string_view json);
};

}  // namespace quorvane::update
