#include "platform/device_context_cairo.hpp"

#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/dib.hpp"
#include "platform/document_stream.hpp"
#include "platform/page_drawing.hpp"
#include "platform/page_geometry.hpp"
#include "platform/pango_fonts.hpp"

namespace quorvane::platform {
namespace {

// The document's life on the queue and the choice of its drawing; the drawing itself is the
// chosen PageDrawing's.
class CairoDeviceContext final : public DeviceContext {
 public:
  CairoDeviceContext(const cups::MediaCaps& media, DocumentSinkOpener open_sink)
      : open_sink_(std::move(open_sink)),
        caps_(page_caps(media)),
        sheet_(pdf_sheet(media, caps_)),
        fonts_(caps_.dpi_y) {}

  ~CairoDeviceContext() override { discard_document(); }

  DeviceCaps caps() override { return caps_; }

  int start_doc(std::string_view doc_name) override {
    if (stream_.is_open()) return 0;
    error_.clear();
    busy_ = false;
    stream_ = DocumentStream();
    // The job exists from here on, so that a queue that refuses jobs fails now and not after
    // drawing.
    auto sink = open_sink_(doc_name);
    if (!sink) {
      busy_ = sink.error().busy;
      return failed(std::move(sink.error().text));
    }
    stream_.open(std::move(*sink));
    lossy_images_ = false;
    doc_name_ = std::string(doc_name);
    pages_ = 0;
    blank_pages_ = 0;
    return stream_.job_id();
  }

  int start_page() override {
    if (!stream_.is_open() || in_page_) return 0;
    in_page_ = true;
    if (drawing_ && !drawing_->start_page()) return 0;
    return 1;
  }

  int end_page() override {
    if (!in_page_) return 0;
    in_page_ = false;
    ++pages_;
    bool ok = true;
    if (drawing_) {
      ok = drawing_->end_page();
    } else {
      ++blank_pages_;
    }
    // The page goes to the queue now; the document never piles up here.
    stream_.flush();
    return ok && stream_.ok() ? 1 : 0;
  }

  int end_doc() override {
    if (!stream_.is_open()) return 0;
    if (in_page_) end_page();
    // Only blank pages: written as pages without images.
    if (!drawing_ && pages_ > 0) begin_images();
    const bool drawn = !drawing_ || drawing_->finish();
    drawing_.reset();
    if (!drawn || pages_ == 0) {
      // Nothing to print, or a document that could not be drawn: the job goes with the sink.
      stream_.discard();
      return drawn ? 1 : 0;
    }
    if (auto finished = stream_.finish(); !finished) return failed(finished.error());
    return 1;
  }

  std::string error_text() const override { return stream_.ok() ? error_ : stream_.error(); }
  bool busy() const override { return busy_; }

  void set_bk_mode_transparent() override { paint_.transparent = true; }

  void set_text_color(std::uint32_t colorref) override { paint_.colorref = colorref; }

  FontHandle create_font(const FontSpec& spec) override { return fonts_.create(spec); }

  void select_font(FontHandle font) override { fonts_.select(font); }

  void delete_font(FontHandle font) override { fonts_.remove(font); }

  bool text_out(std::int32_t x, std::int32_t y, std::string_view text) override {
    if (!in_page_) return false;
    if (!drawing_ && !begin_vector()) return false;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    const bool ok = drawing_->text(x, y, valid, paint_);
    g_free(valid);
    return ok;
  }

  std::int32_t text_width(std::string_view text) override {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    const std::int32_t width = fonts_.text_width(valid);
    g_free(valid);
    return width;
  }

  void allow_lossy_images(bool allowed) override { lossy_images_ = allowed; }

  // A document's first page decides: vectors for a page with text or drawings, images for a page
  // of images alone (a scan goes out smaller as a page image).
  bool draws_pdf_pages(bool page_of_images) override {
    if (!stream_.is_open()) return false;
    if (!drawing_) return !page_of_images;
    return drawing_->takes_pdf_pages();
  }

  bool draw_pdf_page(PdfPage& page, std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                     std::int32_t dest_h, PageTurn turn) override {
    if (!in_page_ || dest_w <= 0 || dest_h <= 0) return false;
    if (!drawing_ && !begin_vector()) return false;
    const bool drawn =
        drawing_->pdf_page(page,
                           DeviceRect{static_cast<double>(dest_x), static_cast<double>(dest_y),
                                      static_cast<double>(dest_w), static_cast<double>(dest_h)},
                           turn);
    stream_.flush_if_full();
    return drawn && stream_.ok();
  }

  int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                  std::int32_t src_h, std::span<const std::uint8_t> bits,
                  std::span<const std::uint8_t> bitmap_info) override {
    if (!in_page_) return 0;
    const auto source =
        read_dib(dest_x, dest_y, dest_w, dest_h, src_x, src_y, src_w, src_h, bits, bitmap_info);
    if (!source) return 0;
    if (!drawing_) begin_images();
    return drawing_->image(*source, lossy_images_) ? source->rows : 0;
  }

 private:
  int failed(std::string text) {
    error_ = std::move(text);
    return 0;
  }

  // Pages ended before anything was drawn are replayed into the drawing that the first drawing
  // chose, and the open page is started in it.
  void adopt(std::unique_ptr<PageDrawing> drawing) {
    drawing_ = std::move(drawing);
    for (int i = 0; i < blank_pages_; ++i) drawing_->blank_page();
    blank_pages_ = 0;
    if (in_page_) drawing_->start_page();
  }

  void begin_images() { adopt(open_raster_pages(stream_, sheet_, doc_name_, fonts_)); }

  bool begin_vector() {
    auto drawing = open_vector_pages(stream_, sheet_, doc_name_, fonts_);
    if (!drawing) return false;
    adopt(std::move(drawing));
    return true;
  }

  void discard_document() {
    drawing_.reset();
    in_page_ = false;
    stream_.discard();
  }

  DocumentSinkOpener open_sink_;
  DeviceCaps caps_;
  PdfSheet sheet_;
  PangoFonts fonts_;
  TextPaint paint_;

  DocumentStream stream_;
  std::string error_;
  bool busy_ = false;
  std::string doc_name_;
  // One of the two, chosen by the document's first drawing.
  std::unique_ptr<PageDrawing> drawing_;
  int blank_pages_ = 0;  // ended before the drawing was chosen
  bool lossy_images_ = false;
  bool in_page_ = false;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<DeviceContext> make_cairo_device_context(const cups::MediaCaps& media,
                                                         DocumentSinkOpener open_sink) {
  return std::make_unique<CairoDeviceContext>(media, std::move(open_sink));
}

}  // namespace quorvane::platform
