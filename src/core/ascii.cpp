/*
 * Applies the header's single-byte ascii_lower to whole strings.
 */
#include "core/ascii.hpp"

#include <algorithm>

namespace quorvane::core {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Texts of different length never compare equal; otherwise each byte pair is compared after both
  // are lower-cased.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool contains_any_ignoring_ascii_case(std::string_view text,
                                      std::initializer_list<std::string_view> words) {
  // Only the text is lowered, so a word holding an upper-case letter never matches.
  const std::string lower = ascii_lower(text);
  return std::ranges::any_of(
      words, [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace quorvane::core
