/*
 * Routes one job to the raw, ESC/POS or PDF path by its content type, logging the request before
 * and the outcome after. The two print_document overloads differ only in where the bytes come
 * from. Each passes dispatch three lambdas, and dispatch runs just the one its content type
 * selects, so the other paths never touch the document.
 */
#include "printing/dispatch.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "printing/escpos_print.hpp"
#include "printing/pdf_print.hpp"
#include "printing/raw.hpp"

namespace quorvane::printing {
namespace {

// The log form of an outcome: Ok("OK") on success, otherwise Err( with the error's debug text ).
std::string outcome_text(const PrintResult& result) {
  if (result) return "Ok(\"OK\")";
  return fmt::format("Err({})", result.error().debug());
}

// The raw path calls the spooler directly, so without one it ends here with a spooler-kind error
// instead of dereferencing an empty pointer.
PrintResult raw_without_spooler() {
  return std::unexpected(PrintError::spooler("Kein Spooler verfügbar"));
}

// One way per content type; `raw`, `escpos` and `pdf` print the document as it is held.
template <class Raw, class Escpos, class Pdf>
PrintResult dispatch(std::string_view printer_name, std::string_view document_name,
                     std::uint64_t size, std::string_view content_type, const Raw& raw,
                     const Escpos& escpos, const Pdf& pdf) {
  core::log::info(core::log::target::kPrinting,
                  "print_document: printer='{}', doc='{}', type='{}', size={} bytes", printer_name,
                  document_name, content_type, size);

  // The comparisons are exact and case-sensitive: "ZPL", "Raw" or an empty type all fall through
  // to the PDF path.
  if (content_type == "zpl" || content_type == "raw") {
    core::log::info(core::log::target::kPrinting, "→ Raw-Druck via WritePrinter ({})",
                    content_type);
    // Each lambda is invoked only on its branch, and the result is logged and returned unchanged.
    PrintResult result = raw();
    core::log::info(core::log::target::kPrinting, "→ Raw-Druck Ergebnis: {}", outcome_text(result));
    return result;
  }
  if (content_type == "escpos") {
    core::log::info(core::log::target::kPrinting, "→ ESC/POS-Druck via GDI-Renderer");
    PrintResult result = escpos();
    core::log::info(core::log::target::kPrinting, "→ ESC/POS-Druck Ergebnis: {}",
                    outcome_text(result));
    return result;
  }
  core::log::info(core::log::target::kPrinting, "→ PDF-Druck via GDI");
  PrintResult result = pdf();
  core::log::info(core::log::target::kPrinting, "→ PDF-Druck Ergebnis: {}", outcome_text(result));
  return result;
}

}  // namespace

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, std::span<const std::uint8_t> data,
                           std::string_view content_type) {
  return dispatch(
      printer_name, document_name, data.size(), content_type,
      [&] {
        return backends.spooler ? print_raw(*backends.spooler, printer_name, document_name, data)
                                : raw_without_spooler();
      },
      [&] { return print_escpos(backends, printer_name, document_name, data); },
      [&] { return print_pdf(backends, printer_name, document_name, data); });
}

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, const DocumentFile& document,
                           std::string_view content_type) {
  return dispatch(
      printer_name, document_name, document.size(), content_type,
      [&] {
        return backends.spooler
                   ? print_raw(*backends.spooler, printer_name, document_name, document)
                   : raw_without_spooler();
      },
      [&]() -> PrintResult {
        std::vector<std::uint8_t> bytes;
        // The receipt walk needs the whole byte sequence, so the file is read in full first. A
        // read failure becomes a spooler-kind error with "Read: " and the I/O error text, and the
        // printer is never called.
        if (const int error = document.read_all(bytes); error != 0) {
          return std::unexpected(
              PrintError::spooler(fmt::format("Read: {}", core::io_error_text(error))));
        }
        return print_escpos(backends, printer_name, document_name, bytes);
      },
      [&] { return print_pdf(backends, printer_name, document_name, document); });
}

}  // namespace quorvane::printing
