#pragma once
// The single-byte character tables a receipt selects by number (ESC t n): what its bytes
// 0x80 to 0xFF stand for. Below 0x80 every table is ASCII with the control bytes.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvane::printing {

struct CodePage {
  std::uint8_t number;
  std::string_view name;
  // The character of each byte 0x80 + k; 0 where the table has none.
  std::array<char16_t, 128> upper;
};

// nullptr for a table number we have no characters for.
const CodePage* code_page(std::uint8_t number);

}  // namespace quorvane::printing
