#pragma once
// Receipt data in the ESC/POS command language as plain text lines, and the page layout those
// lines are printed in (escpos_print.hpp). Pure: no device context here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::printing {

// One pass over the bytes: commands are skipped, printable ASCII and valid two- and three-byte
// UTF-8 characters are kept, LF ends a line. Trailing empty lines are dropped. Never fails.
std::vector<std::string> parse_escpos_lines(std::span<const std::uint8_t> data);

// Device-pixel layout of the text, all from the vertical resolution so the printout has the same
// physical size on every printer: 10 pt characters, lines 1.3 characters apart, 15 pt margins.
struct EscposLayout {
  std::int32_t char_h = 0;
  std::int32_t line_h = 0;
  std::int32_t margin = 0;
  std::int32_t lines_per_page = 0;

  bool operator==(const EscposLayout&) const = default;
};

// The smallest vertical resolution that gives a non-zero line height.
inline constexpr std::int32_t kMinEscposDpi = 8;

// nullopt below kMinEscposDpi, where the line height would be 0.
std::optional<EscposLayout> escpos_layout(std::int32_t dpi_y, std::int32_t page_h);

}  // namespace quorvane::printing
