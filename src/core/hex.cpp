/*
 * Encodes bytes as pairs of lower-case hex digits, high nibble first, and decodes such pairs back,
 * giving up on the whole input at the first bad pair.
 */
#include "core/hex.hpp"

namespace quorvane::core {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // The cast keeps bytes above 0x7F from shifting as negative values; 0xAB yields 'a' then 'b'.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "7f" gives 7 * 16 + 15 = 127.
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

}  // namespace quorvane::core
