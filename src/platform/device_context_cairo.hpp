#pragma once
// Printer device contexts on cairo and Pango: each document is drawn onto a PDF surface whose
// pages have the queue's default media size, in device pixels of the queue's resolution with
// the origin at the top left of the printable area; end_doc hands the PDF to the CUPS queue as
// one job named after the document. The queue's caps come from CUPS (printer-resolution or the
// PPD's DefaultResolution, media size and margins); 300 dpi and A4 where it says nothing.

#include <memory>

#include "platform/device_context.hpp"

namespace quorvane::platform {

std::shared_ptr<DeviceContextFactory> make_cairo_device_context_factory();

}  // namespace quorvane::platform
