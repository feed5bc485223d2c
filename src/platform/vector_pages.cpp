// Pages that cairo draws onto a PDF surface, with Pango's text.

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/page_drawing.hpp"
#include "platform/pango_fonts.hpp"
#include "platform/pdf_renderer.hpp"

namespace quorvane::platform {
namespace {

// Owns one cairo context and the PDF surface it draws on; finish releases both, or the destructor
// does when finish never ran. Drawing calls take device pixels, which start_page maps to points.
class VectorPages final : public PageDrawing {
 public:
  // Takes over the reference open_vector_pages got when creating the surface; cairo_create holds
  // its own, separate one.
  VectorPages(cairo_surface_t* surface, const PdfSheet& sheet, const PangoFonts& fonts)
      : surface_(surface), cr_(cairo_create(surface)), sheet_(sheet), fonts_(fonts) {}

  ~VectorPages() override {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }

  VectorPages(const VectorPages&) = delete;
  VectorPages& operator=(const VectorPages&) = delete;

  // Emits an empty page without start_page's transform or clip; it keeps whatever page size the
  // surface last had.
  void blank_page() override { cairo_show_page(cr_); }

  bool start_page() override {
    // cairo accepts a new page size only before anything is drawn on the page, so it is set first.
    cairo_pdf_surface_set_size(surface_, sheet_.width_pt, sheet_.height_pt);
    // Saved so that end_page's restore drops this transform and clip before the next page.
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, sheet_.left_pt, sheet_.top_pt);
    // Device pixel x lands at left_pt + x × pt_per_px_x: with left_pt 18 and pt_per_px_x 0.5,
    // pixel 100 sits at 68 pt.
    cairo_scale(cr_, sheet_.pt_per_px_x, sheet_.pt_per_px_y);
    // What lies outside the printable area is cut off, as the device would.
    cairo_rectangle(cr_, 0, 0, sheet_.area_w_px, sheet_.area_h_px);
    cairo_clip(cr_);
    return true;
  }

  bool end_page() override {
    // Restored before show_page so the next start_page begins from the saved, untransformed state.
    cairo_restore(cr_);
    cairo_show_page(cr_);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

  bool text(std::int32_t x, std::int32_t y, const char* text, const TextPaint& paint) override {
    // The layout belongs to this call and is released after drawing.
    PangoLayout* layout = fonts_.layout(cr_);
    pango_layout_set_text(layout, text, -1);
    // An opaque text gets a white box behind it, sized by the layout's logical extents, in
    // user-space units that after start_page's scale are device pixels.
    if (!paint.transparent) {
      PangoRectangle logical{};
      pango_layout_get_pixel_extents(layout, nullptr, &logical);
      cairo_set_source_rgb(cr_, 1, 1, 1);
      cairo_rectangle(cr_, x, y, logical.width, logical.height);
      cairo_fill(cr_);
    }
    // The low byte is red, the next green, the third blue: 0x00FF8000 gives red 0, green 128/255,
    // blue 1.
    cairo_set_source_rgb(cr_, (paint.colorref & 0xFF) / 255.0,
                         ((paint.colorref >> 8) & 0xFF) / 255.0,
                         ((paint.colorref >> 16) & 0xFF) / 255.0);
    // pango_cairo_show_layout puts the layout's top-left corner at the current point, so y is the
    // top of the text, not its baseline.
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

  // cairo keeps the image until the page is written, so it gets a copy of its own.
  bool image(const DibSource& source, bool /*photo*/) override {
    const BgrPixels& px = source.pixels;
    // RGB24 keeps each pixel as one 32-bit word whose top byte cairo ignores.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px.width, px.height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return false;
    }
    // Flushed before the pixel data is written directly, and marked dirty afterwards, so cairo
    // neither overwrites nor misses the new bytes.
    cairo_surface_flush(image);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int out_stride = cairo_image_surface_get_stride(image);
    for (int r = 0; r < px.height; ++r) {
      const std::uint8_t* in = px.top_row + static_cast<std::ptrdiff_t>(r) * px.row_step;
      auto* out =
          reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(r) * out_stride);
      for (int c = 0; c < px.width; ++c, in += px.bytes_per_pixel) {
        // Source bytes are blue, green, red: bytes 10, 20, 30 become 0xFF1E140A; bytes_per_pixel
        // steps over any further byte of each pixel.
        out[c] = 0xFF000000u | (static_cast<std::uint32_t>(in[2]) << 16) |
                 (static_cast<std::uint32_t>(in[1]) << 8) | in[0];
      }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr_);
    cairo_translate(cr_, source.dest.x, source.dest.y);
    // Stretches the pixel grid onto dest: 200 pixels into a dest width of 400 scale by 2.
    cairo_scale(cr_, source.dest.w / px.width, source.dest.h / px.height);
    cairo_set_source_surface(cr_, image, 0, 0);
    // Pixels stay pixels, as with the default stretch mode of a printer context.
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, 0, 0, px.width, px.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
    // Dropping our reference is enough; cairo keeps its own until the page is written.
    cairo_surface_destroy(image);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

  bool takes_pdf_pages() const override { return true; }

  // The page's own content under the placement its page image would have had.
  bool pdf_page(PdfPage& page, const DeviceRect& dest, PageTurn turn) override {
    const auto size = page.size();
    if (!size || size->width <= 0 || size->height <= 0) return false;
    // The page size is given in 1/96 inch and converted to points.
    const double w = size->width * kPointsPerInch / 96.0;
    const double h = size->height * kPointsPerInch / 96.0;
    cairo_save(cr_);
    cairo_rectangle(cr_, dest.x, dest.y, dest.w, dest.h);
    // The clip keeps the page's content from spilling past its placement.
    cairo_clip(cr_);
    cairo_matrix_t m;
    if (turn == PageTurn::Quarter) {
      // The page's top along the left edge, as the page image is turned.
      cairo_matrix_init(&m, 0, -dest.h / w, dest.w / h, 0, dest.x, dest.y + dest.h);
    } else {
      // Each axis is stretched on its own so the page fills dest exactly.
      cairo_matrix_init(&m, dest.w / w, 0, 0, dest.h / h, dest.x, dest.y);
    }
    cairo_transform(cr_, &m);
    const bool drawn = page.draw_vectors(cr_);
    cairo_restore(cr_);
    return drawn && cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

  bool finish() override {
    // The context goes first; finishing the surface then writes the remaining PDF through
    // append_pdf, and its status is read before the surface is destroyed. The nulled pointers keep
    // the destructor from releasing them again.
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const bool drawn = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    return drawn;
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  PdfSheet sheet_;
  const PangoFonts& fonts_;
};

// closure is the DocumentStream passed at surface creation; success is always reported, so cairo
// never sees a failed write here.
cairo_status_t append_pdf(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<DocumentStream*>(closure)->emit(std::span<const std::uint8_t>(data, length));
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::unique_ptr<PageDrawing> open_vector_pages(DocumentStream& out, const PdfSheet& sheet,
                                               const std::string& title, const PangoFonts& fonts) {
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(&append_pdf, &out, sheet.width_pt, sheet.height_pt);
  // A failed creation still returns a surface object carrying the error, which must be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // What cairo cannot keep as vectors (some blends of a drawn PDF page) it draws as an image: at
  // the printer's resolution, as the page image would have been.
  if (sheet.pt_per_px_x > 0 && sheet.pt_per_px_y > 0) {
    // Points per inch divided by points per pixel gives pixels per inch: a pt_per_px_x of
    // kPointsPerInch/600 yields 600.
    cairo_surface_set_fallback_resolution(surface, kPointsPerInch / sheet.pt_per_px_x,
                                          kPointsPerInch / sheet.pt_per_px_y);
  }
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Quorvane");
  // The surface's reference now belongs to VectorPages.
  return std::make_unique<VectorPages>(surface, sheet, fonts);
}

}  // namespace quorvane::platform
