#pragma once
// ESC/POS receipts printed as plain text lines in a monospaced font through a printer device
// context, laid out as escpos.hpp computes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printing/backends.hpp"
#include "printing/escpos.hpp"
#include "printing/print_error.hpp"

namespace quorvane::platform {
class DeviceContextFactory;
}

namespace quorvane::printing {

// Prints the lines (never empty) on the named printer, one text line per line, as many pages as
// they need. Releases the font, the document and the device context on every path.
[[nodiscard]] PrintResult print_escpos_via_gdi(platform::DeviceContextFactory& device_contexts,
                                               std::string_view printer_name,
                                               std::string_view document_name,
                                               const EscposLines& lines);

// The "escpos" way of print_document. On a raw queue (no driver) the bytes go to the printer
// unchanged, as raw data, unless there are none. Otherwise: extract, log the count, refuse data
// without any printable character (no job is created then), print the lines.
[[nodiscard]] PrintResult print_escpos(const Backends& backends, std::string_view printer_name,
                                       std::string_view document_name,
                                       std::span<const std::uint8_t> data);

}  // namespace quorvane::printing
