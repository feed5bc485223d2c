/*
 * Parses a semantic version such as 1.4.0-rc.1+build.7 into SemVer. Build metadata is cut off at
 * the first '+', and the pre-release at the first '-' of what remains. What is left must be
 * exactly three dot-separated numbers, and a helper checks the identifiers of both tails.
 */
#include "shell/app_context.hpp"

#include <charconv>

namespace quorvane::shell {
namespace {

// True when text is non-empty and each dot-separated part is non-empty and holds only ASCII
// letters, digits and hyphens; with numeric_rule a purely numeric part may not start with 0, so
// alpha.01 fails while alpha.0 and 0a pass.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const std::string error = "invalid version: " + std::string(text);
  SemVer v;
  std::string_view rest = text;
  // Build metadata is split off first, so a hyphen inside it (1.0.0+build-5) does not start a
  // pre-release.
  if (auto plus = rest.find('+'); plus != rest.npos) {
    v.build_metadata = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata, false)) return std::unexpected(error);
    rest = rest.substr(0, plus);
  }
  if (auto minus = rest.find('-'); minus != rest.npos) {
    v.pre_release = std::string(rest.substr(minus + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::unexpected(error);
    rest = rest.substr(0, minus);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == rest.npos)) return std::unexpected(error);
    const std::string_view number = rest.substr(0, dot);
    if (number.empty() || (number.size() > 1 && number.front() == '0'))
      return std::unexpected(error);
    // A value too large for uint64_t or any non-digit leaves ec set or end short, and the parse
    // fails.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(error);
    rest = dot == rest.npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

}  // namespace quorvane::shell
