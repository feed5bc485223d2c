// Prints the extracted receipt lines on a printer device context.

#include "printing/escpos_print.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/device_context.hpp"
#include "platform/memory.hpp"
#include "printing/escpos.hpp"
#include "printing/raw.hpp"

namespace quorvane::printing {
namespace {

constexpr std::string_view kFontFace = "Consolas";
constexpr std::int32_t kFontWeight = 400;
constexpr std::uint32_t kBlack = 0;

}  // namespace

PrintResult print_escpos_via_gdi(platform::DeviceContextFactory& device_contexts,
                                 std::string_view printer_name, std::string_view document_name,
                                 const EscposLines& lines) {
  auto created = device_contexts.create(printer_name);
  if (!created) {
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: {}", printer_name, created.error())));
  }
  std::unique_ptr<platform::DeviceContext> dc = std::move(*created);

  const platform::DeviceCaps caps = dc->caps();
  // Checked before the document starts: below this resolution the line height is 0 and the
  // page holds no whole number of lines. Destroying dc releases it.
  std::optional<EscposLayout> layout = escpos_layout(caps.dpi_y, caps.page_h);
  if (!layout) {
    return std::unexpected(PrintError::spooler(
        fmt::format("{}: Ungültige Druckerauflösung: {} dpi", printer_name, caps.dpi_y)));
  }

  if (dc->start_doc(document_name) <= 0) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: StartDoc fehlgeschlagen", printer_name), dc->error_text()),
        dc->busy()));
  }

  dc->set_bk_mode_transparent();
  dc->set_text_color(kBlack);
  const auto make_font = [&](std::int32_t char_h) {
    return dc->create_font(platform::FontSpec{
        .height = -char_h, .weight = kFontWeight, .face = std::string(kFontFace)});
  };
  platform::FontHandle font = make_font(layout->char_h);
  dc->select_font(font);

  // A receipt's columns are set for the roll: when its widest line does not fit at 10 pt, the
  // font shrinks until it does (not below 6 pt), so that no price is cut off.
  const std::int32_t fitted = fitted_escpos_char_height(caps.dpi_y, layout->char_h,
                                                        dc->text_width(widest_escpos_line(lines)),
                                                        caps.page_w - layout->margin);
  if (fitted != layout->char_h) {
    const platform::FontHandle smaller = make_font(fitted);
    dc->select_font(smaller);
    dc->delete_font(font);
    font = smaller;
    layout = escpos_layout(caps.dpi_y, caps.page_h, fitted);
  }

  // The font goes while still selected, right before the context itself.
  std::string end_error;
  auto finish = [&] {
    const int ended = dc->end_doc();
    if (ended <= 0) end_error = dc->error_text();
    dc->delete_font(font);
    dc.reset();
    return ended;
  };

  if (dc->start_page() <= 0) {
    finish();
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: StartPage fehlgeschlagen", printer_name)));
  }

  std::int32_t y = layout->margin;
  std::int32_t on_page = 0;
  for (const std::string_view line : lines) {
    // Decided before drawing, so no empty page follows the last line.
    if (on_page == layout->lines_per_page) {
      dc->end_page();
      if (dc->start_page() <= 0) {
        std::string text =
            drawing_failure("StartPage fehlgeschlagen", printer_name, dc->error_text());
        finish();
        return std::unexpected(PrintError::spooler(std::move(text)));
      }
      y = layout->margin;
      on_page = 0;
    }
    if (!line.empty()) dc->text_out(layout->margin, y, line);
    y += layout->line_h;
    ++on_page;
  }

  dc->end_page();
  // Ending the document is where CUPS takes or refuses the job.
  if (finish() <= 0) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: EndDoc fehlgeschlagen", printer_name), end_error)));
  }
  core::log::info(core::log::target::kEscposRenderer,
                  "ESC/POS via GDI erfolgreich gedruckt: {} Zeilen auf '{}'", lines.size(),
                  printer_name);
  return {};
}

PrintResult print_escpos(const Backends& backends, std::string_view printer_name,
                         std::string_view document_name, std::span<const std::uint8_t> data) {
  // A receipt printer set up without a driver speaks ESC/POS itself: it gets the bytes as they
  // are, commands included, as any other raw data. Empty data is no receipt on any queue.
  if (!data.empty() && backends.device_contexts && backends.spooler &&
      backends.device_contexts->is_raw_queue(printer_name)) {
    core::log::info(core::log::target::kEscposRenderer,
                    "ESC/POS an Raw-Warteschlange '{}': {} bytes gehen unverändert an den Drucker",
                    printer_name, data.size());
    return print_raw(*backends.spooler, printer_name, document_name, data);
  }
  const EscposLines lines = parse_escpos_lines(data);
  core::log::info(core::log::target::kEscposRenderer,
                  "ESC/POS Parser: {} Zeilen extrahiert aus {} bytes", lines.size(), data.size());
  if (lines.empty()) {
    return std::unexpected(PrintError::decode("Keine druckbaren Zeichen in ESC/POS-Daten"));
  }
  if (!backends.device_contexts) {
    return std::unexpected(
        PrintError::spooler(fmt::format("{}: {}", printer_name, platform::kNoDriver)));
  }
  PrintResult result =
      print_escpos_via_gdi(*backends.device_contexts, printer_name, document_name, lines);
  // A receipt of millions of lines leaves its pages and layouts behind in the heap.
  platform::return_free_memory();
  return result;
}

}  // namespace quorvane::printing
