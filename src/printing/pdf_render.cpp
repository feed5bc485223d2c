// Renders every page of a loaded PDF document into a BMP image and stretches it onto the
// printer page.

#include "printing/pdf_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/bmp.hpp"
#include "core/log.hpp"
#include "platform/device_context.hpp"
#include "platform/pdf_renderer.hpp"
#include "printing/page_image_budget.hpp"
#include "printing/pdf_math.hpp"

namespace quorvane::printing {
namespace {

// The buffer that every page of one document is rendered into, with its share of the budget
// when there is one.
class PageBuffer {
 public:
  explicit PageBuffer(PageImageBudget* budget) : budget_(budget) {}

  // Room for an image of px; a larger one than held so far first gives back what is held, so
  // that two jobs growing at once cannot wait for each other.
  std::vector<std::uint8_t>& for_image(const RenderSize& px) {
    const std::size_t needed = kHeaderRoom + std::size_t{px.px_w} * px.px_h * 4;
    if (needed > room_) {
      std::vector<std::uint8_t>().swap(bytes_);
      grant_ = {};
      if (budget_) grant_ = budget_->acquire(needed);
      room_ = needed;
    }
    return bytes_;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Headers and the gap before the pixel rows.
  static constexpr std::size_t kHeaderRoom = 256;
  PageImageBudget* budget_;
  PageImageBudget::Grant grant_;
  std::size_t room_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// A page of nothing but images is rendered at their resolution when that is below the
// printer's, but never coarser than this: the printer scales it up.
constexpr double kMinImagesOnlyDpi = 150;
// Two-level images finer than the printer are kept up to this resolution.
constexpr double kMaxBilevelDpi = 600;

// The page at the images' resolution to the nearest pixel: a scan that fills the page then maps
// onto the page image pixel for pixel, with nothing resampled.
RenderSize images_render_size(double dpi_x, double dpi_y, float width_dips, float height_dips) {
  return {std::min(kMaxRenderWidth, saturate_u32(std::round(dpi_x * width_dips / 96.0))),
          std::min(kMaxRenderHeight, saturate_u32(std::round(dpi_y * height_dips / 96.0)))};
}

// Prints page i. The device context has drawn the image when this returns, so the buffer is
// free for the next page.
std::expected<void, std::string> render_page(platform::PdfDocument& document, std::uint32_t i,
                                             platform::DeviceContext& dc,
                                             const platform::DeviceCaps& caps, PageBuffer& buffer) {
  auto page = document.page(i);
  if (!page) return std::unexpected(fmt::format("GetPage {}: {}", i, page.error()));

  auto size = (*page)->size();
  if (!size) return std::unexpected(fmt::format("Size: {}", size.error()));

  // A page that lies across the paper is turned to fit it, as a print dialog turns it: its
  // height then runs across the image.
  const bool turned =
      lies_across(size->width, size->height, caps.dpi_x, caps.dpi_y, caps.page_w, caps.page_h);
  const platform::PageTurn turn =
      turned ? platform::PageTurn::Quarter : platform::PageTurn::Upright;
  const float across = turned ? size->height : size->width;
  const float down = turned ? size->width : size->height;
  RenderSize px = pdf_render_size(caps.dpi_x, caps.dpi_y, across, down);
  // A scan holds no finer detail than its pixels: rendered at the printer's resolution, it only
  // costs time and bytes; and a photo is encoded as one. A page of two-level images (a carrier
  // label) is rendered at their own resolution and stays lossless: its bars keep their edges.
  bool photo = false;
  const platform::PageContent content = (*page)->content();
  if (content.only_images && content.images_dpi) {
    const double images_dpi = *content.images_dpi;
    if (content.bilevel) {
      // Bounded: a fine fax would make a page image of hundreds of megabytes.
      const double dpi =
          std::min<double>(images_dpi, std::max({kMaxBilevelDpi, static_cast<double>(caps.dpi_x),
                                                 static_cast<double>(caps.dpi_y)}));
      px = images_render_size(dpi, dpi, across, down);
    } else {
      const double dpi = std::max(images_dpi, kMinImagesOnlyDpi);
      if (dpi < caps.dpi_x || dpi < caps.dpi_y) {
        px = images_render_size(std::min<double>(dpi, caps.dpi_x),
                                std::min<double>(dpi, caps.dpi_y), across, down);
      }
      photo = true;
    }
    core::log::info(core::log::target::kPdfRenderer, "Seite {}: nur Bilder mit {:.0f} DPI", i,
                    images_dpi);
  }
  if (turned) {
    core::log::info(core::log::target::kPdfRenderer, "Seite {}: quer zum Papier, gedreht", i);
  }
  core::log::info(core::log::target::kPdfRenderer, "Seite {}: {:.0f}x{:.0f} DIPs -> {}x{} px", i,
                  size->width, size->height, px.px_w, px.px_h);
  // Drawn as vectors where the device can, where the page image would have been: the same paper,
  // with text kept as text and no page image to make and send.
  if (dc.draws_pdf_pages(content.only_images)) {
    const Placement place =
        place_bitmap(caps.page_w, caps.page_h, static_cast<std::int32_t>(px.px_w),
                     static_cast<std::int32_t>(px.px_h));
    if (dc.start_page() <= 0) return std::unexpected(std::string("StartPage fehlgeschlagen"));
    dc.allow_lossy_images(photo);
    const bool drawn = dc.draw_pdf_page(**page, place.x, place.y, place.dest_w, place.dest_h, turn);
    // Ended whatever the drawing gave, so the page stays part of the job.
    dc.end_page();
    if (!drawn) return std::unexpected(std::string("Seite nicht zeichenbar"));
    core::log::info(core::log::target::kPdfRenderer, "Seite {}: als Vektoren gezeichnet", i);
    return {};
  }
  {
    std::vector<std::uint8_t>& into = buffer.for_image(px);
    if (auto rendered = (*page)->render_bmp_into(px.px_w, px.px_h, into, turn); !rendered) {
      return std::unexpected(fmt::format("Render: {}", rendered.error()));
    }
    if (into.empty()) return std::unexpected(std::string("Leerer Render-Stream"));
  }
  const std::vector<std::uint8_t>& bmp = buffer.bytes();

  const std::span<const std::uint8_t> image(bmp);
  auto header = read_bmp_header(image);
  if (!header) return std::unexpected(header.error());
  core::log::info(core::log::target::kPdfRenderer, "BMP: {}x{}, pixel offset: {}, total: {} bytes",
                  header->width, header->height, header->pixel_offset, image.size());

  if (dc.start_page() <= 0) return std::unexpected(std::string("StartPage fehlgeschlagen"));
  dc.allow_lossy_images(photo);

  const Placement place = place_bitmap(caps.page_w, caps.page_h, header->width, header->height);
  const std::int64_t abs_h = std::llabs(std::int64_t{header->height});
  const auto src_h = static_cast<std::int32_t>(
      std::min<std::int64_t>(abs_h, std::numeric_limits<std::int32_t>::max()));
  // The bitmap information starts right after the file header; it holds at least the 40-byte
  // info header even when the pixel offset points into it.
  const std::size_t info_end = std::max<std::size_t>(header->pixel_offset, core::bmp::kMinFileSize);
  const int drawn = dc.stretch_dib(
      place.x, place.y, place.dest_w, place.dest_h, 0, 0, header->width, src_h,
      image.subspan(header->pixel_offset),
      image.subspan(core::bmp::kFileHeaderSize, info_end - core::bmp::kFileHeaderSize));
  // Ended whatever the stretch returned, so the page stays part of the job.
  dc.end_page();
  if (drawn == 0) return std::unexpected(std::string("StretchDIBits fehlgeschlagen"));
  return {};
}

}  // namespace

PrintResult render_pdf_pages(platform::PdfDocument& document, std::uint32_t page_count,
                             platform::DeviceContext& dc, std::string_view printer_name,
                             std::string_view job_name, PageImageBudget* budget) {
  const platform::DeviceCaps caps = dc.caps();
  core::log::info(core::log::target::kPdfRenderer, "Drucker: {}x{} DPI, {}x{} px druckbar",
                  caps.dpi_x, caps.dpi_y, caps.page_w, caps.page_h);

  if (dc.start_doc(job_name) <= 0) {
    return std::unexpected(
        PrintError::spooler(with_reason("StartDoc fehlgeschlagen", dc.error_text()), dc.busy()));
  }

  PageBuffer buffer(budget);
  for (std::uint32_t i = 0; i < page_count; ++i) {
    if (auto page = render_page(document, i, dc, caps, buffer); !page) {
      std::string text = drawing_failure(std::move(page.error()), printer_name, dc.error_text());
      // Ended, not aborted: the pages completed so far are printed.
      dc.end_doc();
      return std::unexpected(PrintError::spooler(std::move(text)));
    }
  }

  // Ending the document is where CUPS takes or refuses the job.
  if (dc.end_doc() <= 0) {
    return std::unexpected(PrintError::spooler(
        with_reason(fmt::format("{}: EndDoc fehlgeschlagen", printer_name), dc.error_text())));
  }
  core::log::info(core::log::target::kPdfRenderer, "PDF erfolgreich gedruckt: {} Seiten",
                  page_count);
  return {};
}

}  // namespace quorvane::printing
