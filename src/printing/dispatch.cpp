#include "printing/dispatch.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "printing/escpos_print.hpp"
#include "printing/pdf_print.hpp"
#include "printing/raw.hpp"

namespace quorvane::printing {
namespace {

std::string outcome_text(const PrintResult& result) {
  if (result) return "Ok(\"OK\")";
  return fmt::format("Err({})", result.error().debug());
}

PrintResult raw_without_spooler() {
  return std::unexpected(PrintError::spooler("Kein Spooler verfügbar"));
}

}  // namespace

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, std::span<const std::uint8_t> data,
                           std::string_view content_type) {
  log::info(log::target::kPrinting,
            "print_document: printer='{}', doc='{}', type='{}', size={} bytes", printer_name,
            document_name, content_type, data.size());

  if (content_type == "zpl" || content_type == "raw") {
    log::info(log::target::kPrinting, "→ Raw-Druck via WritePrinter ({})", content_type);
    PrintResult result = backends.spooler
                             ? print_raw(*backends.spooler, printer_name, document_name, data)
                             : raw_without_spooler();
    log::info(log::target::kPrinting, "→ Raw-Druck Ergebnis: {}", outcome_text(result));
    return result;
  }
  if (content_type == "escpos") {
    log::info(log::target::kPrinting, "→ ESC/POS-Druck via GDI-Renderer");
    PrintResult result = print_escpos(backends, printer_name, document_name, data);
    log::info(log::target::kPrinting, "→ ESC/POS-Druck Ergebnis: {}", outcome_text(result));
    return result;
  }
  log::info(log::target::kPrinting, "→ PDF-Druck via GDI");
  PrintResult result = print_pdf(backends, printer_name, document_name, data);
  log::info(log::target::kPrinting, "→ PDF-Druck Ergebnis: {}", outcome_text(result));
  return result;
}

}  // namespace quorvane::printing
