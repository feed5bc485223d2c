#pragma once
// ASCII letter case: only 'A' to 'Z' change; every other byte, UTF-8 included, stays as it is.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane::core {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether the text, ASCII lower-cased, contains one of the lower-case words. For words of the
// letters a b c d e h l m o p r s t y z this finds exactly what a full Unicode lower-case
// mapping finds: no other character lower-cases to one of them (the full mapping adds only 'i'
// from U+0130 and 'k' from U+212A).
bool contains_any_ignoring_ascii_case(std::string_view text,
                                      std::initializer_list<std::string_view> words);

}  // namespace quorvane::core
