/*
 * Parses strict semantic versions and orders them by precedence. parse strips build metadata after
 * the first '+', then a pre-release after the first '-', then requires exactly three numeric core
 * parts. The comparison looks at the core numbers, then the pre-release identifiers one by one,
 * and never at build metadata.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quorvane::core {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // "0" passes but "01" fails; from_chars also fails for a number above 2^64-1.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Empty text yields one empty part and "a..b" yields an empty middle part, which the callers'
// identifier checks reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros (checked on parse), so the longer number is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before an alphanumeric one, e.g. "1" < "a".
  if (a_num != b_num) return a_num ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  // '+' is split off first because build metadata may itself contain '-': "1.0.0-rc.1+b-2" gives
  // build "b-2", then pre-release "rc.1".
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build_metadata = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Later dashes stay inside the identifiers, so "1.0.0-x-y" has the single pre-release identifier
  // "x-y".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre_release = rest.substr(dash + 1);
    for (std::string_view part : split(pre_release, '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0')) {
        return std::nullopt;
      }
    }
    version.pre_release = std::string(pre_release);
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], version.major) ||
      !parse_number(core[1], version.minor) || !parse_number(core[2], version.patch)) {
    return std::nullopt;
  }
  return version;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // true sorts above false, so the side without a pre-release is greater: 1.0.0-rc.1 < 1.0.0.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto a_ids = split(a.pre_release, '.');
  const auto b_ids = split(b.pre_release, '.');
  const std::size_t common = std::min(a_ids.size(), b_ids.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(a_ids[i], b_ids[i]); c != 0) return c;
  }
  // All shared identifiers equal: the longer list wins, so "alpha" < "alpha.1".
  return a_ids.size() <=> b_ids.size();
}

}  // namespace quorvane::core
