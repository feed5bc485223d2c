#pragma once
// The pages of a loaded PDF document, each rendered into a BMP image and stretched onto the
// printer page as pdf_math.hpp places it.

#include <cstdint>
#include <string_view>

#include "printing/print_error.hpp"

namespace quorvane::platform {
class DeviceContext;
class PdfDocument;
}  // namespace quorvane::platform

namespace quorvane::printing {

class PageImageBudget;

// One document of all pages on an open device context of the named printer; the caller owns
// and destroys it. An error on any page ends the document (the pages completed before it stay
// in the job). The pages are rendered one after another into one buffer, which the budget (when
// one is given) must have room for; it is released when the call returns.
[[nodiscard]] PrintResult render_pdf_pages(platform::PdfDocument& document,
                                           std::uint32_t page_count, platform::DeviceContext& dc,
                                           std::string_view printer_name, std::string_view job_name,
                                           PageImageBudget* budget = nullptr);

}  // namespace quorvane::printing
