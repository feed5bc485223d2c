#pragma once
// Raw printing: the bytes go unchanged to the spooler as one job named after the document.

#include <cstdint>
#include <span>
#include <string_view>

#include "printing/document_file.hpp"
#include "printing/print_error.hpp"

namespace quorvane::platform {
class Spooler;
}

namespace quorvane::printing {

// Opens the printer, starts a document and a page, writes all bytes in one call and ends page,
// document and printer in that order; every failure releases exactly what was acquired before
// it. Success is the write's result alone. Data of 4 GiB or more is refused before the printer
// is opened: the spooler's byte count has 32 bits.
[[nodiscard]] PrintResult print_raw(platform::Spooler& spooler, std::string_view printer_name,
                                    std::string_view document_name,
                                    std::span<const std::uint8_t> data);

// The same with the bytes of a file, written to the spooler block by block: the document is
// never held whole. A file that cannot be read fails the write.
[[nodiscard]] PrintResult print_raw(platform::Spooler& spooler, std::string_view printer_name,
                                    std::string_view document_name, const DocumentFile& file);

}  // namespace quorvane::printing
