#pragma once
// UTF-8 as the program checks, repairs, decodes and writes it. Strict throughout: no overlong
// forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

bool is_valid_utf8(std::string_view text);
// The length of the longest valid prefix; equals text.size() for valid text.
std::size_t valid_utf8_prefix(std::string_view text);
// Every ill-formed sequence (maximal subpart) replaced by U+FFFD. Never fails.
std::string utf8_lossy(std::string_view text);

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes, 1 to 4
};

// The well-formed sequence at the start of text; nullopt for an ill-formed one or no text.
std::optional<Utf8Char> decode_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace quorvane::core
