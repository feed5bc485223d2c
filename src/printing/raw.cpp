#include "printing/raw.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "platform/spooler.hpp"

namespace quorvane::printing {

PrintResult print_raw(platform::Spooler& spooler, std::string_view printer_name,
                      std::string_view document_name, std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    // A truncated byte count would print part of the job and still report success.
    return std::unexpected(PrintError::spooler(
        fmt::format("WritePrinter fehlgeschlagen: 0 von {} bytes geschrieben", data.size())));
  }

  auto printer = spooler.open_printer(printer_name);
  if (!printer) {
    return std::unexpected(
        PrintError::spooler(fmt::format("OpenPrinter '{}': {}", printer_name, printer.error())));
  }
  if (!spooler.start_doc(*printer, document_name)) {
    const std::string reason = spooler.error_text(*printer);
    const bool busy = spooler.busy(*printer);
    spooler.close_printer(*printer);
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("StartDocPrinter fehlgeschlagen für '{}'", printer_name), reason),
        busy));
  }
  if (!spooler.start_page(*printer)) {
    spooler.end_doc(*printer);
    spooler.close_printer(*printer);
    return std::unexpected(PrintError::spooler("StartPagePrinter fehlgeschlagen"));
  }

  std::uint32_t written = 0;
  const bool wrote = spooler.write(*printer, data, written);
  const std::string write_error = wrote ? std::string() : spooler.error_text(*printer);
  spooler.end_page(*printer);
  // CUPS gives its verdict on the data only when the document ends: a refusal there means the
  // bytes never reached the queue, however many were written.
  const bool ended = spooler.end_doc(*printer);
  const std::string end_error = wrote && !ended ? spooler.error_text(*printer) : std::string();
  spooler.close_printer(*printer);

  if (!wrote) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("WritePrinter fehlgeschlagen: {} von {} bytes geschrieben", written,
                                data.size()),
                    write_error)));
  }
  if (!ended) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: EndDoc fehlgeschlagen", printer_name), end_error)));
  }
  log::info(log::target::kZplRaw, "Raw-Druck erfolgreich: {} bytes an '{}'", written, printer_name);
  return {};
}

}  // namespace quorvane::printing
