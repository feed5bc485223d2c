#pragma once
// Printer device contexts that draw PDF documents for CUPS queues: the pages have the queue's
// default media size, in device pixels of the queue's resolution with the origin at the top left
// of the printable area. The job is created on the queue at start_doc and the document streams
// into it as pages are finished, so a document of any length holds about one page; end_doc
// completes it. The queue's caps come from CUPS (printer-resolution or the PPD's
// DefaultResolution, media size and margins); 300 dpi and A4 where it says nothing.
//
// A document whose first drawing is text is drawn with cairo and Pango (fonts embedded, text
// stays text); one whose first drawing is a bitmap is written page by page as images
// (pdf_image_writer.hpp), which takes the bitmap's rows as they are and keeps no copy of them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/cups_client.hpp"
#include "platform/device_context.hpp"

namespace quorvane::platform {

// Where one document goes: a job that exists from start_doc on.
class DocumentSink {
 public:
  // A document that was not finished is dropped together with its job.
  virtual ~DocumentSink() = default;
  virtual int job_id() const = 0;
  // The document's next bytes; the first call starts the document. Errors are the spooler's.
  [[nodiscard]] virtual std::expected<void, std::string> write(
      std::span<const std::uint8_t> bytes) = 0;
  // The document is complete: success when the queue took the job.
  [[nodiscard]] virtual std::expected<void, std::string> finish() = 0;
};

// Why the queue refused the job: the spooler's text, and whether it refused for being busy or
// full.
struct SinkRefusal {
  SinkRefusal(std::string why, bool refused_busy = false)  // NOLINT: a text alone is a refusal
      : text(std::move(why)), busy(refused_busy) {}
  std::string text;
  bool busy = false;
};

// Opens the sink for a document named doc_name.
using DocumentSinkOpener = std::function<std::expected<std::unique_ptr<DocumentSink>, SinkRefusal>(
    std::string_view doc_name)>;

std::shared_ptr<DeviceContextFactory> make_cairo_device_context_factory();

// A context on the given media whose documents go to the sinks that open_sink hands out.
std::unique_ptr<DeviceContext> make_cairo_device_context(const cups::MediaCaps& media,
                                                         DocumentSinkOpener open_sink);

}  // namespace quorvane::platform
