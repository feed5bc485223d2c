/*
 * Prints a one-page test document through a device context. It creates the context for the named
 * printer, starts a document and a page, and writes a title, the printer name, the date line and a
 * short note in three Arial fonts. Then it ends the page and the document. The date comes from the
 * caller's broken-down time, so print_test_page_at can be given a fixed time, while
 * print_test_page passes the local clock. Each failure returns a SpoolerError after releasing what
 * was acquired before it.
 */
#include "printing/test_page.hpp"

#include <fmt/format.h>

#include <array>

#include "core/version.hpp"
#include "platform/device_context.hpp"

namespace quorvane::printing {
namespace {

constexpr std::uint32_t kBlack = 0x000000;

}  // namespace

std::string test_page_date_line(const std::tm& local_time) {
  // strftime returns 0 when the text does not fit in the 64 bytes; n is then 0 and the line reads
  // only "Datum: ".
  std::array<char, 64> buffer{};
  const std::size_t n =
      std::strftime(buffer.data(), buffer.size(), "%d.%m.%Y %H:%M:%S", &local_time);
  return fmt::format("Datum: {}", std::string_view(buffer.data(), n));
}

PrintResult print_test_page_at(platform::DeviceContextFactory& device_contexts,
                               std::string_view printer_name, const std::tm& local_time) {
  auto created = device_contexts.create(printer_name);
  if (!created) {
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: {}", printer_name, created.error())));
  }
  std::unique_ptr<platform::DeviceContext> dc = std::move(*created);
  if (dc->start_doc(kTestPageDocName) <= 0) {
    // The reason and the busy flag come from the context, so they are read before it is destroyed.
    const std::string reason = dc->error_text();
    const bool busy = dc->busy();
    dc.reset();
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: StartDoc fehlgeschlagen", printer_name), reason), busy));
  }
  if (dc->start_page() <= 0) {
    dc->end_doc();
    dc.reset();
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: StartPage fehlgeschlagen", printer_name)));
  }

  dc->set_bk_mode_transparent();
  dc->set_text_color(kBlack);
  const platform::FontHandle title = dc->create_font({-80, 700, "Arial"});
  const platform::FontHandle text = dc->create_font({-44, 400, "Arial"});
  const platform::FontHandle small = dc->create_font({-34, 400, "Arial"});

  dc->select_font(title);
  dc->text_out(200, 200, "Quorvane — Testseite");

  dc->select_font(text);
  dc->text_out(200, 450, fmt::format("Drucker: {}", printer_name));
  dc->text_out(200, 520, test_page_date_line(local_time));
  dc->text_out(200, 660, "Wenn Sie diese Seite sehen, ist der Drucker");
  dc->text_out(200, 730, "korrekt mit Quorvane verbunden.");

  dc->select_font(small);
  dc->text_out(200, 1000, fmt::format("quorvane.app — Quorvane v{}", core::kWireVersion));

  dc->end_page();
  // Ending the document is where CUPS takes or refuses the job.
  const int ended = dc->end_doc();
  // The error text is taken while the context still exists, and the fonts are deleted only after
  // end_doc, so they outlive every drawing call.
  const std::string end_error = ended <= 0 ? dc->error_text() : std::string();
  dc->delete_font(title);
  dc->delete_font(text);
  dc->delete_font(small);
  dc.reset();
  if (ended <= 0) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: EndDoc fehlgeschlagen", printer_name), end_error)));
  }
  return {};
}

PrintResult print_test_page(const Backends& backends, std::string_view printer_name) {
  if (!backends.device_contexts) {
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: {}", printer_name, platform::kNoDriver)));
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r is the reentrant POSIX form, used because several threads may print at once.
  localtime_r(&now, &local);
  return print_test_page_at(*backends.device_contexts, printer_name, local);
}

}  // namespace quorvane::printing
