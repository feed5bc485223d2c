#pragma once
// The PDF renderer on poppler-glib: pages rendered onto a cairo image surface of exactly the
// requested pixel size over a white background, encoded as a bottom-up 32-bit BMP.

#include <memory>

#include "platform/pdf_renderer.hpp"

namespace quorvane::platform {

std::shared_ptr<PdfRenderer> make_poppler_pdf_renderer();

}  // namespace quorvane::platform
