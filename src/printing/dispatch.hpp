#pragma once
// One document to one printer, by its content type: raw ("zpl", "raw"), ESC/POS ("escpos"),
// anything else as PDF.

#include <cstdint>
#include <span>
#include <string_view>

#include "printing/backends.hpp"
#include "printing/print_error.hpp"

namespace quorvane::printing {

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, std::span<const std::uint8_t> data,
                           std::string_view content_type);

}  // namespace quorvane::printing
