#include "platform/device_context_cairo.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "core/bmp.hpp"
#include "platform/cups_client.hpp"
#include "platform/pdf_image_writer.hpp"

namespace quorvane::platform {
namespace {

constexpr double kHundredthMmPerInch = 2540.0;
constexpr double kPointsPerInch = 72.0;

// Windows faces that documents ask for by name. fontconfig's own aliases cover the common
// ones (Arial -> Liberation Sans); a monospaced face must stay monospaced even where no alias
// knows it, or receipt columns fall apart.
std::string pango_family(std::string_view face) {
  static constexpr std::string_view kMonospaced[] = {"Consolas", "Courier New", "Lucida Console",
                                                     "Courier"};
  if (face.empty()) return "sans-serif";
  for (std::string_view mono : kMonospaced) {
    if (core::equals_ignoring_ascii_case(face, mono)) return std::string(face) + ",monospace";
  }
  return std::string(face);
}

// Bytes handed to the sink at a time; a page is handed over when it ends, whatever its size.
constexpr std::size_t kSinkChunk = 256 * 1024;

// A DIB as stretch_dib takes it, checked against its header: the source rectangle clipped to
// the image, its rows top first.
struct DibSource {
  BgrPixels pixels;  // the clipped rectangle
  DeviceRect dest;   // where it lands
  int rows = 0;      // scan lines drawn
};

std::optional<DibSource> read_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y,
                                  std::int32_t src_w, std::int32_t src_h,
                                  std::span<const std::uint8_t> bits,
                                  std::span<const std::uint8_t> bitmap_info) {
  namespace bmp = core::bmp;
  if (dest_w == 0 || dest_h == 0 || bitmap_info.size() < bmp::kInfoHeaderSize) return std::nullopt;
  const std::uint32_t header_size = bmp::read_u32(bitmap_info, bmp::kInfoSizeAt);
  const auto width = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kWidthAt));
  const auto height = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kHeightAt));
  const std::uint16_t planes = bmp::read_u16(bitmap_info, bmp::kPlanesAt);
  const std::uint16_t bit_count = bmp::read_u16(bitmap_info, bmp::kBitCountAt);
  const std::uint32_t compression = bmp::read_u32(bitmap_info, bmp::kCompressionAt);
  if (header_size < bmp::kInfoHeaderSize || planes != 1 || compression != bmp::kCompressionRgb ||
      (bit_count != 24 && bit_count != 32) || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  const bool bottom_up = height > 0;
  const std::int64_t rows = bottom_up ? height : -static_cast<std::int64_t>(height);
  const std::int64_t stride = ((static_cast<std::int64_t>(width) * bit_count + 31) / 32) * 4;
  if (static_cast<std::int64_t>(bits.size()) < stride * rows) return std::nullopt;

  // The source rectangle, clipped to the image; its y counts from the bottom row of a
  // bottom-up image and from the top row of a top-down one.
  const std::int64_t x0 = std::max<std::int64_t>(src_x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(src_y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_x) + src_w, width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_y) + src_h, rows);
  if (src_w <= 0 || src_h <= 0 || x1 <= x0 || y1 <= y0) return std::nullopt;

  DibSource source;
  const std::int64_t bytes_per_pixel = bit_count / 8;
  const std::int64_t top_memory_row = bottom_up ? y1 - 1 : y0;
  source.pixels.top_row = bits.data() + top_memory_row * stride + x0 * bytes_per_pixel;
  source.pixels.row_step = static_cast<std::ptrdiff_t>(bottom_up ? -stride : stride);
  source.pixels.width = static_cast<std::int32_t>(x1 - x0);
  source.pixels.height = static_cast<std::int32_t>(y1 - y0);
  source.pixels.bytes_per_pixel = static_cast<std::int32_t>(bytes_per_pixel);
  source.rows = source.pixels.height;

  // The part of the destination that the clipped source rectangle covers.
  const double sx = static_cast<double>(dest_w) / src_w;
  const double sy = static_cast<double>(dest_h) / src_h;
  const double top_offset = bottom_up ? (static_cast<double>(src_y) + src_h - y1) : (y0 - src_y);
  source.dest = {dest_x + (x0 - src_x) * sx, dest_y + top_offset * sy, source.pixels.width * sx,
                 source.pixels.height * sy};
  return source;
}

class CairoDeviceContext final : public DeviceContext {
 public:
  CairoDeviceContext(const cups::MediaCaps& media, DocumentSinkOpener open_sink)
      : media_(media), open_sink_(std::move(open_sink)) {
    caps_.dpi_x = media_.dpi_x;
    caps_.dpi_y = media_.dpi_y;
    caps_.page_w = static_cast<std::int32_t>(std::lround(
        (media_.width - media_.left - media_.right) * media_.dpi_x / kHundredthMmPerInch));
    caps_.page_h = static_cast<std::int32_t>(std::lround(
        (media_.length - media_.top - media_.bottom) * media_.dpi_y / kHundredthMmPerInch));
  }

  ~CairoDeviceContext() override {
    discard_document();
    for (auto& [handle, desc] : fonts_) pango_font_description_free(desc);
  }

  DeviceCaps caps() override { return caps_; }

  int start_doc(std::string_view doc_name) override {
    if (sink_) return 0;
    error_.clear();
    busy_ = false;
    // The job exists from here on, so that a queue that refuses jobs fails now and not after
    // drawing.
    auto sink = open_sink_(doc_name);
    if (!sink) {
      busy_ = sink.error().busy;
      return failed(std::move(sink.error().text));
    }
    sink_ = std::move(*sink);
    lossy_images_ = false;
    doc_name_ = std::string(doc_name);
    pages_ = 0;
    blank_pages_ = 0;
    sink_failed_ = false;
    return sink_->job_id();
  }

  int start_page() override {
    if (!sink_ || in_page_) return 0;
    in_page_ = true;
    if (cr_) {
      start_vector_page();
    } else if (images_ && !images_->start_page()) {
      return 0;
    }
    return 1;
  }

  int end_page() override {
    if (!in_page_) return 0;
    in_page_ = false;
    ++pages_;
    bool ok = true;
    if (cr_) {
      cairo_restore(cr_);
      cairo_show_page(cr_);
      ok = cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
    } else if (images_) {
      ok = images_->end_page();
    } else {
      ++blank_pages_;
    }
    // The page goes to the queue now; the document never piles up here.
    flush();
    return ok && !sink_failed_ ? 1 : 0;
  }

  int end_doc() override {
    if (!sink_) return 0;
    if (in_page_) end_page();
    bool drawn = true;
    if (cr_) {
      cairo_destroy(cr_);
      cr_ = nullptr;
      cairo_surface_finish(surface_);
      drawn = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
    } else if (pages_ > 0) {
      // Only blank pages: written as pages without images.
      if (!images_) begin_images();
      drawn = images_->finish();
    }
    images_.reset();
    std::unique_ptr<DocumentSink> sink = std::move(sink_);
    if (!drawn || pages_ == 0) {
      // Nothing to print, or a document that could not be drawn: the job goes with the sink.
      out_.clear();
      return drawn ? 1 : 0;
    }
    flush(*sink);
    if (sink_failed_) return 0;
    // A document refused at its end leaves a job that the sink's destructor cancels.
    if (auto finished = sink->finish(); !finished) return failed(finished.error());
    return 1;
  }

  std::string error_text() const override { return error_; }
  bool busy() const override { return busy_; }

  void set_bk_mode_transparent() override { transparent_ = true; }

  void set_text_color(std::uint32_t colorref) override { text_color_ = colorref; }

  FontHandle create_font(const FontSpec& spec) override {
    PangoFontDescription* desc = pango_font_description_new();
    const std::string family = pango_family(spec.face);
    pango_font_description_set_family(desc, family.c_str());
    const int weight = spec.weight <= 0 ? 400 : std::clamp(spec.weight, 100, 1000);
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
    double size = 0;
    if (spec.height < 0) {
      size = -static_cast<double>(spec.height);  // character height: the em size
    } else if (spec.height > 0) {
      size = em_for_cell_height(desc, spec.height);  // cell height includes the leading
    } else {
      size = 12.0 * caps_.dpi_y / kPointsPerInch;
    }
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    const FontHandle handle = next_font_++;
    fonts_.emplace(handle, desc);
    return handle;
  }

  void select_font(FontHandle font) override {
    if (fonts_.contains(font)) selected_ = font;
  }

  void delete_font(FontHandle font) override {
    auto it = fonts_.find(font);
    if (it == fonts_.end()) return;
    pango_font_description_free(it->second);
    fonts_.erase(it);
    if (selected_ == font) selected_ = 0;
  }

  bool text_out(std::int32_t x, std::int32_t y, std::string_view text) override {
    if (!in_page_) return false;
    if (!cr_ && !images_ && !begin_vector()) return false;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    const bool ok = cr_ ? vector_text(x, y, valid) : raster_text(x, y, valid);
    g_free(valid);
    return ok;
  }

  void allow_lossy_images(bool allowed) override { lossy_images_ = allowed; }

  int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                  std::int32_t src_h, std::span<const std::uint8_t> bits,
                  std::span<const std::uint8_t> bitmap_info) override {
    if (!in_page_) return 0;
    const auto source =
        read_dib(dest_x, dest_y, dest_w, dest_h, src_x, src_y, src_w, src_h, bits, bitmap_info);
    if (!source) return 0;
    if (!cr_ && !images_) begin_images();
    if (cr_) return vector_image(*source) ? source->rows : 0;
    // Written from the caller's rows while they are at hand: nothing is kept for later.
    const bool ok = lossy_images_ ? images_->draw_photo(source->pixels, source->dest)
                                  : images_->draw(source->pixels, source->dest);
    flush_if_full();
    return ok && !sink_failed_ ? source->rows : 0;
  }

 private:
  static cairo_status_t append_pdf(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<CairoDeviceContext*>(closure)->emit(std::span<const std::uint8_t>(data, length));
    return CAIRO_STATUS_SUCCESS;
  }

  static double to_points(std::int32_t hundredths_mm) {
    return hundredths_mm * kPointsPerInch / kHundredthMmPerInch;
  }

  // Document bytes on their way to the sink, gathered into chunks of kSinkChunk.
  void emit(std::span<const std::uint8_t> bytes) {
    if (out_.size() + bytes.size() < kSinkChunk) {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      return;
    }
    flush();
    if (bytes.size() >= kSinkChunk) {
      write_to_sink(*sink_, bytes);
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
  }

  void flush_if_full() {
    if (out_.size() >= kSinkChunk) flush();
  }

  void flush() {
    if (sink_) flush(*sink_);
  }

  void flush(DocumentSink& sink) {
    if (out_.empty()) return;
    write_to_sink(sink, out_);
    out_.clear();
  }

  void write_to_sink(DocumentSink& sink, std::span<const std::uint8_t> bytes) {
    // After a failed write the document is lost; drawing goes on so that the caller ends its
    // pages as usual, and end_doc reports it.
    if (sink_failed_) return;
    if (auto written = sink.write(bytes); !written) {
      sink_failed_ = true;
      error_ = written.error();
    }
  }

  // The page as the sheet lies: the printable area at the queue's margins, device pixels.
  PdfSheet sheet() const {
    return PdfSheet{to_points(media_.width),
                    to_points(media_.length),
                    to_points(media_.left),
                    to_points(media_.top),
                    kPointsPerInch / caps_.dpi_x,
                    kPointsPerInch / caps_.dpi_y,
                    static_cast<double>(caps_.page_w),
                    static_cast<double>(caps_.page_h),
                    media_.color};
  }

  // Pages ended before anything was drawn are replayed into the writer that the first drawing
  // chose, and the open page is started in it.
  void begin_images() {
    images_ = std::make_unique<PdfImageWriter>(
        [this](std::span<const std::uint8_t> bytes) {
          emit(bytes);
          return !sink_failed_;
        },
        doc_name_, sheet());
    for (int i = 0; i < blank_pages_; ++i) {
      if (images_->start_page()) images_->end_page();
    }
    blank_pages_ = 0;
    if (in_page_) images_->start_page();
  }

  bool begin_vector() {
    surface_ = cairo_pdf_surface_create_for_stream(
        &CairoDeviceContext::append_pdf, this, to_points(media_.width), to_points(media_.length));
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
      return false;
    }
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, doc_name_.c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Quorvane");
    cr_ = cairo_create(surface_);
    for (int i = 0; i < blank_pages_; ++i) cairo_show_page(cr_);
    blank_pages_ = 0;
    if (in_page_) start_vector_page();
    return true;
  }

  void start_vector_page() {
    cairo_pdf_surface_set_size(surface_, to_points(media_.width), to_points(media_.length));
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, to_points(media_.left), to_points(media_.top));
    cairo_scale(cr_, kPointsPerInch / caps_.dpi_x, kPointsPerInch / caps_.dpi_y);
    // What lies outside the printable area is cut off, as the device would.
    cairo_rectangle(cr_, 0, 0, caps_.page_w, caps_.page_h);
    cairo_clip(cr_);
  }

  bool vector_text(std::int32_t x, std::int32_t y, const char* text) {
    PangoLayout* layout = make_layout(cr_);
    pango_layout_set_text(layout, text, -1);
    if (!transparent_) {
      PangoRectangle logical{};
      pango_layout_get_pixel_extents(layout, nullptr, &logical);
      cairo_set_source_rgb(cr_, 1, 1, 1);
      cairo_rectangle(cr_, x, y, logical.width, logical.height);
      cairo_fill(cr_);
    }
    cairo_set_source_rgb(cr_, (text_color_ & 0xFF) / 255.0, ((text_color_ >> 8) & 0xFF) / 255.0,
                         ((text_color_ >> 16) & 0xFF) / 255.0);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

  // Text on a page of images: drawn by Pango into a coverage mask of its ink and painted in
  // the text colour.
  bool raster_text(std::int32_t x, std::int32_t y, const char* text) {
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    PangoLayout* layout = make_layout(measure);
    pango_layout_set_text(layout, text, -1);
    PangoRectangle ink{};
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    bool ok = true;
    if (!transparent_) {
      ok = images_->fill(
          DeviceRect{static_cast<double>(x), static_cast<double>(y),
                     static_cast<double>(logical.width), static_cast<double>(logical.height)},
          0xFFFFFF);
    }
    if (ok && ink.width > 0 && ink.height > 0) {
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, ink.width, ink.height);
      cairo_t* cr = cairo_create(mask);
      cairo_translate(cr, -ink.x, -ink.y);
      pango_cairo_show_layout(cr, layout);
      cairo_destroy(cr);
      cairo_surface_flush(mask);
      const int stride = cairo_image_surface_get_stride(mask);
      ok = cairo_surface_status(mask) == CAIRO_STATUS_SUCCESS &&
           images_->draw_mask(
               {cairo_image_surface_get_data(mask), static_cast<std::size_t>(stride) * ink.height},
               stride, ink.width, ink.height,
               DeviceRect{static_cast<double>(x + ink.x), static_cast<double>(y + ink.y),
                          static_cast<double>(ink.width), static_cast<double>(ink.height)},
               text_color_);
      cairo_surface_destroy(mask);
    }
    g_object_unref(layout);
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);
    flush_if_full();
    return ok && !sink_failed_;
  }

  // A bitmap on a page that cairo draws: cairo keeps the image until the page is written, so
  // it gets a copy of its own.
  bool vector_image(const DibSource& source) {
    const BgrPixels& px = source.pixels;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px.width, px.height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return false;
    }
    cairo_surface_flush(image);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int out_stride = cairo_image_surface_get_stride(image);
    for (int r = 0; r < px.height; ++r) {
      const std::uint8_t* in = px.top_row + static_cast<std::ptrdiff_t>(r) * px.row_step;
      auto* out =
          reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(r) * out_stride);
      for (int c = 0; c < px.width; ++c, in += px.bytes_per_pixel) {
        out[c] = 0xFF000000u | (static_cast<std::uint32_t>(in[2]) << 16) |
                 (static_cast<std::uint32_t>(in[1]) << 8) | in[0];
      }
    }
    cairo_surface_mark_dirty(image);
    cairo_save(cr_);
    cairo_translate(cr_, source.dest.x, source.dest.y);
    cairo_scale(cr_, source.dest.w / px.width, source.dest.h / px.height);
    cairo_set_source_surface(cr_, image, 0, 0);
    // Pixels stay pixels, as with the default stretch mode of a printer context.
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, 0, 0, px.width, px.height);
    cairo_fill(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(image);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
  }

 private:
  int failed(std::string text) {
    error_ = std::move(text);
    return 0;
  }

  PangoLayout* make_layout(cairo_t* cr) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoContext* context = pango_layout_get_context(layout);
    // Unhinted metrics: the PDF is scaled to the printer, and hinted advances would drift.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    auto it = fonts_.find(selected_);
    if (it != fonts_.end()) {
      pango_layout_set_font_description(layout, it->second);
    } else {
      PangoFontDescription* desc = pango_font_description_from_string("sans-serif");
      pango_font_description_set_absolute_size(desc,
                                               12.0 * caps_.dpi_y / kPointsPerInch * PANGO_SCALE);
      pango_layout_set_font_description(layout, desc);
      pango_font_description_free(desc);
    }
    return layout;
  }

  // The em size whose ascent plus descent is the given cell height.
  static double em_for_cell_height(PangoFontDescription* desc, std::int32_t cell) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* context = pango_font_map_create_context(map);
    pango_font_description_set_absolute_size(desc, cell * PANGO_SCALE);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
    const int line =
        pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
    pango_font_metrics_unref(metrics);
    g_object_unref(context);
    if (line <= 0) return cell;
    return static_cast<double>(cell) * cell * PANGO_SCALE / line;
  }

  void discard_document() {
    if (cr_) cairo_destroy(cr_);
    cr_ = nullptr;
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    images_.reset();
    in_page_ = false;
    sink_.reset();  // drops a job that was never handed over
    out_.clear();
  }

  cups::MediaCaps media_;
  DocumentSinkOpener open_sink_;
  DeviceCaps caps_;

  std::unique_ptr<DocumentSink> sink_;
  bool sink_failed_ = false;
  std::vector<std::uint8_t> out_;
  std::string error_;
  bool busy_ = false;
  std::string doc_name_;
  // One of the two writers, chosen by the document's first drawing.
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::unique_ptr<PdfImageWriter> images_;
  int blank_pages_ = 0;  // ended before either writer existed
  bool lossy_images_ = false;
  bool in_page_ = false;
  int pages_ = 0;

  bool transparent_ = false;
  std::uint32_t text_color_ = 0;
  std::map<FontHandle, PangoFontDescription*> fonts_;
  FontHandle selected_ = 0;
  FontHandle next_font_ = 1;
};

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

// The document goes to the queue as the job created at start_doc.
class CupsDocumentSink final : public DocumentSink {
 public:
  static std::expected<std::unique_ptr<DocumentSink>, SinkRefusal> open(const std::string& queue,
                                                                        std::string_view doc_name) {
    auto job = cups::CupsJob::open(queue);
    if (!job) return std::unexpected(SinkRefusal(std::move(job.error())));
    if (auto created = (*job)->create(doc_name); !created) {
      return std::unexpected(SinkRefusal(std::move(created.error()), (*job)->refused_busy()));
    }
    return std::unique_ptr<DocumentSink>(new CupsDocumentSink(std::move(*job), doc_name));
  }

  int job_id() const override { return job_->job_id() > 0 ? job_->job_id() : 1; }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!started_) {
      if (auto started = job_->start_document(doc_name_, cups::kFormatPdf); !started) {
        return started;
      }
      started_ = true;
    }
    std::uint64_t written = 0;
    return job_->write(bytes, written);
  }

  std::expected<void, std::string> finish() override {
    if (!started_) return std::unexpected(std::string("no document was started"));
    return job_->finish();
  }

 private:
  CupsDocumentSink(std::unique_ptr<cups::CupsJob> job, std::string_view doc_name)
      : job_(std::move(job)), doc_name_(doc_name) {}

  std::unique_ptr<cups::CupsJob> job_;  // cancelled when dropped unfinished
  std::string doc_name_;
  bool started_ = false;
};

class CairoDeviceContextFactory final : public DeviceContextFactory {
 public:
  std::expected<std::unique_ptr<DeviceContext>, std::string> create(
      std::string_view printer_name) override {
    auto caps = cups::queue_caps(printer_name);
    if (!caps) return std::unexpected(no_context_text(printer_name, caps.error()));
    return make_cairo_device_context(
        *caps, [queue = std::string(printer_name)](std::string_view doc_name) {
          return CupsDocumentSink::open(queue, doc_name);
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

std::unique_ptr<DeviceContext> make_cairo_device_context(const cups::MediaCaps& media,
                                                         DocumentSinkOpener open_sink) {
  return std::make_unique<CairoDeviceContext>(media, std::move(open_sink));
}

}  // namespace quorvane::platform
