#pragma once
// Receipt data in the ESC/POS command language, printed as plain text lines in a monospaced font
// through a printer device context. The extraction and the layout numbers are pure; only
// print_escpos_via_gdi touches the device context.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printing/printing.hpp"

namespace quorvane::platform {
class DeviceContextFactory;
}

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

// Prints the lines (never empty) on the named printer, one text line per line, as many pages as
// they need. Releases the font, the document and the device context on every path.
[[nodiscard]] PrintResult print_escpos_via_gdi(platform::DeviceContextFactory& device_contexts,
                                               std::string_view printer_name,
                                               std::string_view document_name,
                                               const std::vector<std::string>& lines);

// The "escpos" way of print_document: extract, log the count, refuse data without any printable
// character (no printer is contacted then), print the lines.
[[nodiscard]] PrintResult print_escpos(const Backends& backends, std::string_view printer_name,
                                       std::string_view document_name,
                                       std::span<const std::uint8_t> data);

}  // namespace quorvane::printing
