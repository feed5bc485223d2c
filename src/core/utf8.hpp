#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The length of the longest valid prefix; equals text.size() for valid text.
std::size_t valid_utf8_prefix(std::string_view text);
// Every ill-formed sequence (maximal subpart) replaced by U+FFFD. Never fails.
std::string utf8_lossy(std::string_view text);

}  // namespace quorvane::core
