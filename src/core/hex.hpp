#pragma once
// Bytes as hexadecimal digits, two a byte.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::core {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case digits.
std::string to_hex(std::string_view bytes);

// Digits of either case; nullopt for an odd count or any other character.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace quorvane::core
