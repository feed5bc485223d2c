#include "printing/raw.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <vector>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "platform/spooler.hpp"

namespace quorvane::printing {
namespace {

// Writes the document's bytes into the started page, counting what the spooler took. On
// failure the reason is set when something better than the spooler's own text is known.
using WriteDocument = std::function<bool(platform::PrinterHandle printer, std::uint32_t& written,
                                         std::string& reason)>;

PrintResult print_raw_with(platform::Spooler& spooler, std::string_view printer_name,
                           std::string_view document_name, std::uint64_t size,
                           const WriteDocument& write_document) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    // A truncated byte count would print part of the job and still report success.
    return std::unexpected(PrintError::spooler(
        fmt::format("WritePrinter fehlgeschlagen: 0 von {} bytes geschrieben", size)));
  }

  auto printer = spooler.open_printer(printer_name);
  if (!printer) {
    return std::unexpected(
        PrintError::spooler(fmt::format("OpenPrinter '{}': {}", printer_name, printer.error())));
  }
  if (!spooler.start_doc(*printer, document_name)) {
    const std::string reason = spooler.error_text(*printer);
    const bool busy = spooler.busy(*printer);
    const bool gone = spooler.printer_gone(*printer);
    spooler.close_printer(*printer);
    // As if it had been gone at the open: that is what happened.
    if (gone) {
      return std::unexpected(
          PrintError::spooler(fmt::format("OpenPrinter '{}': {}", printer_name, reason)));
    }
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
  std::string reason;
  const bool wrote = write_document(*printer, written, reason);
  if (!wrote && reason.empty()) reason = spooler.error_text(*printer);
  spooler.end_page(*printer);
  // CUPS gives its verdict on the data only when the document ends: a refusal there means the
  // bytes never reached the queue, however many were written.
  const bool ended = spooler.end_doc(*printer);
  const std::string end_error = wrote && !ended ? spooler.error_text(*printer) : std::string();
  spooler.close_printer(*printer);

  if (!wrote) {
    return std::unexpected(PrintError::spooler(with_reason(
        fmt::format("WritePrinter fehlgeschlagen: {} von {} bytes geschrieben", written, size),
        reason)));
  }
  if (!ended) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: EndDoc fehlgeschlagen", printer_name), end_error)));
  }
  core::log::info(core::log::target::kZplRaw, "Raw-Druck erfolgreich: {} bytes an '{}'", written,
                  printer_name);
  return {};
}

}  // namespace

PrintResult print_raw(platform::Spooler& spooler, std::string_view printer_name,
                      std::string_view document_name, std::span<const std::uint8_t> data) {
  return print_raw_with(spooler, printer_name, document_name, data.size(),
                        [&](platform::PrinterHandle printer, std::uint32_t& written, std::string&) {
                          return spooler.write(printer, data, written);
                        });
}

PrintResult print_raw(platform::Spooler& spooler, std::string_view printer_name,
                      std::string_view document_name, const DocumentFile& file) {
  return print_raw_with(
      spooler, printer_name, document_name, file.size(),
      [&](platform::PrinterHandle printer, std::uint32_t& written, std::string& reason) {
        std::vector<std::uint8_t> block(
            static_cast<std::size_t>(std::min<std::uint64_t>(kDocumentBlock, file.size())));
        for (std::uint64_t offset = 0; offset < file.size();) {
          const std::int64_t n = file.read(offset, block);
          if (n <= 0) {
            reason =
                fmt::format("Read: {}", core::io_error_text(n < 0 ? static_cast<int>(-n) : EIO));
            return false;
          }
          std::uint32_t taken = 0;
          const bool sent = spooler.write(
              printer, std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)),
              taken);
          written += taken;
          if (!sent) return false;
          offset += static_cast<std::uint64_t>(n);
        }
        return true;
      });
}

}  // namespace quorvane::printing
