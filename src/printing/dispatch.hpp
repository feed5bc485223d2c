#pragma once
// One document to one printer, by its content type: raw ("zpl", "raw"), ESC/POS ("escpos"),
// anything else as PDF.

#include <cstdint>
#include <span>
#include <string_view>

#include "printing/backends.hpp"
#include "printing/document_file.hpp"
#include "printing/print_error.hpp"

namespace quorvane::printing {

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, std::span<const std::uint8_t> data,
                           std::string_view content_type);

// The same for a document kept in a file. Raw and PDF documents go from the file to their
// printer without being held in memory; an ESC/POS receipt is read whole, as its lines need.
PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, const DocumentFile& document,
                           std::string_view content_type);

}  // namespace quorvane::printing
