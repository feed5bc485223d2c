// Pages written as images by PdfImageWriter; text is drawn by Pango into a coverage mask of its
// ink and painted in the text colour.

#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/page_drawing.hpp"
#include "platform/pango_fonts.hpp"
#include "platform/pdf_image_writer.hpp"

namespace quorvane::platform {
namespace {

// Each drawing call goes straight to the PdfImageWriter, which passes its encoded bytes to the
// DocumentStream through the callback built in the constructor; after each text or image call the
// stream may flush, and the stream's state is part of every result.
class RasterPages final : public PageDrawing {
 public:
  RasterPages(DocumentStream& out, const PdfSheet& sheet, const std::string& title,
              const PangoFonts& fonts)
      : out_(out),
        images_(
            [&out](std::span<const std::uint8_t> bytes) {
              // The sink reports the stream's state after each write, so a failed write also fails
              // the writer's call that produced it.
              out.emit(bytes);
              return out.ok();
            },
            title, sheet),
        fonts_(fonts) {}

  void blank_page() override {
    // A blank page is one that is started and ended with nothing drawn; when starting fails, no
    // end is attempted.
    if (images_.start_page()) images_.end_page();
  }

  bool start_page() override { return images_.start_page(); }

  bool end_page() override { return images_.end_page(); }

  bool text(std::int32_t x, std::int32_t y, const char* text, const TextPaint& paint) override {
    // The 1x1 surface only gives Pango a cairo context to lay the text out against; nothing is
    // ever drawn on it.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    PangoLayout* layout = fonts_.layout(measure);
    pango_layout_set_text(layout, text, -1);
    PangoRectangle ink{};
    PangoRectangle logical{};
    // ink is the box of the inked pixels and logical the box the text takes up; both are relative
    // to the layout origin, which is placed at (x, y).
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    bool ok = true;
    // An opaque background paints the logical box white first, so the glyphs sit on white wherever
    // they cover other content.
    if (!paint.transparent) {
      ok = images_.fill(
          DeviceRect{static_cast<double>(x), static_cast<double>(y),
                     static_cast<double>(logical.width), static_cast<double>(logical.height)},
          0xFFFFFF);
    }
    // Text without ink, such as only spaces, draws no mask; the result then rests on the
    // background fill alone.
    if (ok && ink.width > 0 && ink.height > 0) {
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, ink.width, ink.height);
      cairo_t* cr = cairo_create(mask);
      // Shifting by the ink origin puts the first inked pixel at the mask's top left; with ink.x =
      // 1 and ink.y = -12, the glyphs land inside a mask of exactly ink.width x ink.height.
      cairo_translate(cr, -ink.x, -ink.y);
      pango_cairo_show_layout(cr, layout);
      cairo_destroy(cr);
      cairo_surface_flush(mask);
      const int stride = cairo_image_surface_get_stride(mask);
      // The span covers stride times height bytes because cairo may pad each A8 row beyond
      // ink.width bytes.
      ok = cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS &&
           images_.draw_mask(
               {cairo_image_surface_get_data(mask), static_cast<std::size_t>(stride) * ink.height},
               stride, ink.width, ink.height,
               DeviceRect{static_cast<double>(x + ink.x), static_cast<double>(y + ink.y),
                          static_cast<double>(ink.width), static_cast<double>(ink.height)},
               paint.colorref);
      cairo_surface_destroy(mask);
    }
    g_object_unref(layout);
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);
    out_.flush_if_full();
    return ok && out_.ok();
  }

  // Written from the caller's rows while they are at hand: nothing is kept for later.
  bool image(const DibSource& source, bool photo) override {
    const bool ok = photo ? images_.draw_photo(source.pixels, source.dest)
                          : images_.draw(source.pixels, source.dest);
    out_.flush_if_full();
    return ok && out_.ok();
  }

  bool finish() override { return images_.finish(); }

 private:
  DocumentStream& out_;
  PdfImageWriter images_;
  const PangoFonts& fonts_;
};

}  // namespace

std::unique_ptr<PageDrawing> open_raster_pages(DocumentStream& out, const PdfSheet& sheet,
                                               const std::string& title, const PangoFonts& fonts) {
  return std::make_unique<RasterPages>(out, sheet, title, fonts);
}

}  // namespace quorvane::platform
