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
// (page_drawing.hpp).

#include <memory>

#include "platform/cups_client.hpp"
#include "platform/device_context.hpp"
#include "platform/document_sink.hpp"

namespace quorvane::platform {

std::shared_ptr<DeviceContextFactory> make_cairo_device_context_factory();

// A context on the given media whose documents go to the sinks that open_sink hands out.
std::unique_ptr<DeviceContext> make_cairo_device_context(const cups::MediaCaps& media,
                                                         DocumentSinkOpener open_sink);

}  // namespace quorvane::platform
