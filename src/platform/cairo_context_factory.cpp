// The factory of cairo device contexts for CUPS queues: the queue's caps, and the texts for a
// queue that no context can be made for.

#include <fmt/format.h>

#include "platform/cups_client.hpp"
#include "platform/cups_document_sink.hpp"
#include "platform/device_context_cairo.hpp"

namespace quorvane::platform {
namespace {

// What the printing code shows after the printer's name when no context can be made.
std::string no_context_text(std::string_view queue, const cups::QueueError& error) {
  switch (error.kind) {
    case cups::QueueError::Kind::Unreachable:
      return error.text;
    case cups::QueueError::Kind::Raw:
      // A raw queue would hand the PDF's bytes to a printer that speaks another language.
      return fmt::format(
          "Raw-Warteschlange ohne Druckertreiber: druckt nur Raw-, ZPL- und ESC/POS-Daten, keine "
          "gezeichneten Seiten; für PDF und Testseite die Warteschlange mit Druckertreiber "
          "einrichten, z. B. mit lpadmin -p {} -m everywhere oder mit der PPD des Druckers",
          queue);
    case cups::QueueError::Kind::NotFound:
      break;
  }
  return std::string(kNoDriver);
}

class CairoDeviceContextFactory final : public DeviceContextFactory {
 public:
  std::expected<std::unique_ptr<DeviceContext>, std::string> create(
      std::string_view printer_name) override {
    auto caps = cups::queue_caps(printer_name);
    if (!caps) return std::unexpected(no_context_text(printer_name, caps.error()));
    return make_cairo_device_context(
        *caps, [queue = std::string(printer_name)](std::string_view doc_name) {
          return open_cups_document_sink(queue, doc_name);
        });
  }

  bool is_raw_queue(std::string_view printer_name) override {
    const auto caps = cups::queue_caps(printer_name);
    return !caps && caps.error().kind == cups::QueueError::Kind::Raw;
  }
};

}  // namespace

std::shared_ptr<DeviceContextFactory> make_cairo_device_context_factory() {
  return std::make_shared<CairoDeviceContextFactory>();
}

}  // namespace quorvane::platform
