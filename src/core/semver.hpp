#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, optional "-pre.release" and "+build") and their
// precedence: build metadata is ignored, a pre-release sorts before its release, pre-release
// identifiers compare numerically when both are numeric, else as ASCII text, numeric first.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty for a release
  std::string build_metadata;

  // Strict form: no leading "v", no leading zeros in numbers, no empty identifiers. There is
  // one way to fail, so the caller words it.
  [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);

  // Precedence; two versions that differ only in build metadata are equivalent.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace quorvane::core
