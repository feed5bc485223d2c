#include "platform/device_context_cairo.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/ascii.hpp"
#include "core/bmp.hpp"
#include "platform/cups_client.hpp"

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

class CairoDeviceContext final : public DeviceContext {
 public:
  CairoDeviceContext(std::string queue, const cups::MediaCaps& media)
      : queue_(std::move(queue)), media_(media) {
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
    if (surface_) return 0;
    error_.clear();
    auto job = cups::CupsJob::open(queue_);
    if (!job) return failed(job.error());
    // Create the job now, so that a queue that refuses jobs fails here and not after drawing.
    if (auto created = (*job)->create(doc_name); !created) return failed(created.error());

    pdf_.clear();
    surface_ = cairo_pdf_surface_create_for_stream(
        &CairoDeviceContext::append_pdf, this, to_points(media_.width), to_points(media_.length));
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      discard_document();
      return 0;  // the job's destructor cancels it
    }
    const std::string title(doc_name);
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Quorvane");
    cr_ = cairo_create(surface_);
    doc_name_ = title;
    job_ = std::move(*job);
    pages_ = 0;
    return job_->job_id() > 0 ? job_->job_id() : 1;
  }

  int start_page() override {
    if (!cr_ || in_page_) return 0;
    cairo_pdf_surface_set_size(surface_, to_points(media_.width), to_points(media_.length));
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, to_points(media_.left), to_points(media_.top));
    cairo_scale(cr_, kPointsPerInch / caps_.dpi_x, kPointsPerInch / caps_.dpi_y);
    // What lies outside the printable area is cut off, as the device would.
    cairo_rectangle(cr_, 0, 0, caps_.page_w, caps_.page_h);
    cairo_clip(cr_);
    in_page_ = true;
    return 1;
  }

  int end_page() override {
    if (!in_page_) return 0;
    cairo_restore(cr_);
    cairo_show_page(cr_);
    in_page_ = false;
    ++pages_;
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS ? 1 : 0;
  }

  int end_doc() override {
    if (!surface_) return 0;
    if (in_page_) end_page();
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    const bool drawn = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface_);
    surface_ = nullptr;

    std::unique_ptr<cups::CupsJob> job = std::move(job_);
    const std::string pdf = std::move(pdf_);
    pdf_.clear();
    if (!drawn) return 0;       // the job is cancelled with it
    if (pages_ == 0) return 1;  // nothing to print: the empty job is cancelled
    if (auto started = job->start_document(doc_name_, cups::kFormatPdf); !started) {
      return failed(started.error());
    }
    std::uint64_t written = 0;
    if (auto sent =
            job->write({reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()}, written);
        !sent) {
      return failed(sent.error());
    }
    // A document refused at its end leaves a job that the job's destructor cancels.
    if (auto finished = job->finish(); !finished) return failed(finished.error());
    return 1;
  }

  std::string error_text() const override { return error_; }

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
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    PangoLayout* layout = make_layout();
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);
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

  int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                  std::int32_t src_h, std::span<const std::uint8_t> bits,
                  std::span<const std::uint8_t> bitmap_info) override {
    namespace bmp = core::bmp;
    if (!in_page_ || dest_w == 0 || dest_h == 0 || bitmap_info.size() < bmp::kInfoHeaderSize) {
      return 0;
    }
    const std::uint32_t header_size = bmp::read_u32(bitmap_info, bmp::kInfoSizeAt);
    const auto width = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kWidthAt));
    const auto height = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kHeightAt));
    const std::uint16_t planes = bmp::read_u16(bitmap_info, bmp::kPlanesAt);
    const std::uint16_t bit_count = bmp::read_u16(bitmap_info, bmp::kBitCountAt);
    const std::uint32_t compression = bmp::read_u32(bitmap_info, bmp::kCompressionAt);
    if (header_size < bmp::kInfoHeaderSize || planes != 1 || compression != bmp::kCompressionRgb ||
        (bit_count != 24 && bit_count != 32) || width <= 0 || height == 0 ||
        height == std::numeric_limits<std::int32_t>::min()) {
      return 0;
    }
    const bool bottom_up = height > 0;
    const std::int64_t rows = bottom_up ? height : -static_cast<std::int64_t>(height);
    const std::int64_t stride = ((static_cast<std::int64_t>(width) * bit_count + 31) / 32) * 4;
    if (static_cast<std::int64_t>(bits.size()) < stride * rows) return 0;

    // The source rectangle, clipped to the image; its y counts from the bottom row of a
    // bottom-up image and from the top row of a top-down one.
    const std::int64_t x0 = std::max<std::int64_t>(src_x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(src_y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_x) + src_w, width);
    const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_y) + src_h, rows);
    if (src_w <= 0 || src_h <= 0 || x1 <= x0 || y1 <= y0) return 0;
    const int out_w = static_cast<int>(x1 - x0);
    const int out_h = static_cast<int>(y1 - y0);

    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, out_w, out_h);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return 0;
    }
    cairo_surface_flush(image);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int out_stride = cairo_image_surface_get_stride(image);
    const std::size_t bytes_per_pixel = bit_count / 8;
    for (int r = 0; r < out_h; ++r) {
      const std::int64_t memory_row = bottom_up ? y1 - 1 - r : y0 + r;
      const std::uint8_t* in =
          bits.data() + memory_row * stride + x0 * static_cast<std::int64_t>(bytes_per_pixel);
      auto* out =
          reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(r) * out_stride);
      for (int c = 0; c < out_w; ++c, in += bytes_per_pixel) {
        out[c] = 0xFF000000u | (static_cast<std::uint32_t>(in[2]) << 16) |
                 (static_cast<std::uint32_t>(in[1]) << 8) | in[0];
      }
    }
    cairo_surface_mark_dirty(image);

    // The part of the destination that the clipped source rectangle covers.
    const double sx = static_cast<double>(dest_w) / src_w;
    const double sy = static_cast<double>(dest_h) / src_h;
    const double top_offset = bottom_up ? (static_cast<double>(src_y) + src_h - y1) : (y0 - src_y);
    cairo_save(cr_);
    cairo_translate(cr_, dest_x + (x0 - src_x) * sx, dest_y + top_offset * sy);
    cairo_scale(cr_, sx, sy);
    cairo_set_source_surface(cr_, image, 0, 0);
    // Pixels stay pixels, as with the default stretch mode of a printer context.
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr_, 0, 0, out_w, out_h);
    cairo_fill(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(image);
    return cairo_status(cr_) == CAIRO_STATUS_SUCCESS ? out_h : 0;
  }

 private:
  static cairo_status_t append_pdf(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<CairoDeviceContext*>(closure)->pdf_.append(reinterpret_cast<const char*>(data),
                                                           length);
    return CAIRO_STATUS_SUCCESS;
  }

  int failed(std::string text) {
    error_ = std::move(text);
    return 0;
  }

  static double to_points(std::int32_t hundredths_mm) {
    return hundredths_mm * kPointsPerInch / kHundredthMmPerInch;
  }

  PangoLayout* make_layout() {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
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
    in_page_ = false;
    job_.reset();  // cancels a job that was never handed over
    pdf_.clear();
  }

  std::string queue_;
  cups::MediaCaps media_;
  DeviceCaps caps_;

  std::unique_ptr<cups::CupsJob> job_;
  std::string error_;
  std::string doc_name_;
  std::string pdf_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool in_page_ = false;
  int pages_ = 0;

  bool transparent_ = false;
  std::uint32_t text_color_ = 0;
  std::map<FontHandle, PangoFontDescription*> fonts_;
  FontHandle selected_ = 0;
  FontHandle next_font_ = 1;
};

// What the printing code shows after the printer's name when no context can be made.
std::string no_context_text(const cups::QueueError& error) {
  switch (error.kind) {
    case cups::QueueError::Kind::Unreachable:
      return error.text;
    case cups::QueueError::Kind::Raw:
      // A raw queue would hand the PDF's bytes to a printer that speaks another language.
      return "Raw-Warteschlange ohne Druckertreiber: druckt nur Raw- und ZPL-Daten, keine "
             "gezeichneten Seiten";
    case cups::QueueError::Kind::NotFound:
      break;
  }
  return std::string(kNoDriver);
}

class CairoDeviceContextFactory final : public DeviceContextFactory {
 public:
  std::expected<std::unique_ptr<DeviceContext>, std::string> create(
      std::string_view printer_name) override {
    auto caps = cups::queue_caps(printer_name);
    if (!caps) return std::unexpected(no_context_text(caps.error()));
    return std::make_unique<CairoDeviceContext>(std::string(printer_name), *caps);
  }
};

}  // namespace

std::shared_ptr<DeviceContextFactory> make_cairo_device_context_factory() {
  return std::make_shared<CairoDeviceContextFactory>();
}

}  // namespace quorvane::platform
