// poppler-glib and cairo stay in this file.

#include "platform/pdf_poppler.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <glib.h>
#include <poppler.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/bmp.hpp"

namespace quorvane::platform {
namespace {

std::string gerror_text(GError* error) {
  if (error == nullptr) return "unbekannter Fehler";
  std::string text = fmt::format("{} (0x{:08X})", error->message ? error->message : "",
                                 static_cast<std::uint32_t>(error->code));
  g_error_free(error);
  return text;
}

std::string cairo_text(cairo_status_t status) {
  return fmt::format("{} (0x{:08X})", cairo_status_to_string(status),
                     static_cast<std::uint32_t>(status));
}

// poppler keeps process-wide state that it builds lazily and without a lock (colour
// management, font engine); concurrent renders of different documents have crashed in it. Jobs
// of different pollers may print at the same time, so every poppler call runs under this lock.
std::recursive_mutex& poppler_mutex() {
  static std::recursive_mutex m;
  return m;
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    const std::lock_guard lock(poppler_mutex());
    g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// The rows start 16-byte aligned (cairo draws straight into them); the bytes between the info
// header and the pixels are a gap that the pixel offset skips, as BMP allows.
constexpr std::size_t kPixelOffset = 64;
static_assert(kPixelOffset >= core::bmp::kMinFileSize);
// cairo's limit for one side of an image surface.
constexpr std::uint32_t kMaxSide = 32767;

// Page images reach 140 million pixels; with huge pages the kernel maps a fresh buffer in 2 MiB
// steps instead of 4 KiB page faults. Only advice: ignored where not supported.
void advise_huge_pages(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Makes bmp a white BMP of w x h: BITMAPFILEHEADER + BITMAPINFOHEADER (BI_RGB, 32 bpp,
// bottom-up). Its storage is kept when it is large enough. Filling with 0xFF gives opaque white
// in cairo's native-endian ARGB32 (B, G, R, A in memory).
void make_white_bmp(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t>& bmp_bytes) {
  const std::size_t image_size = std::size_t{w} * 4 * h;
  const std::size_t total = kPixelOffset + image_size;
  if (bmp_bytes.capacity() < total) {
    // A new buffer, not a grown one: the old pixels need no copying.
    std::vector<std::uint8_t>().swap(bmp_bytes);
    bmp_bytes.reserve(total);
    advise_huge_pages(bmp_bytes.data(), bmp_bytes.capacity());
  }
  bmp_bytes.assign(total, 0xFF);
  namespace bmp = core::bmp;
  std::memset(bmp_bytes.data(), 0, kPixelOffset);
  const std::span<std::uint8_t> file(bmp_bytes);
  file[0] = 'B';
  file[1] = 'M';
  bmp::put_u32(file, bmp::kFileSizeAt, static_cast<std::uint32_t>(bmp_bytes.size()));
  bmp::put_u32(file, bmp::kPixelOffsetAt, static_cast<std::uint32_t>(kPixelOffset));
  const std::span<std::uint8_t> info = file.subspan(bmp::kFileHeaderSize);
  bmp::put_u32(info, bmp::kInfoSizeAt, static_cast<std::uint32_t>(bmp::kInfoHeaderSize));
  bmp::put_u32(info, bmp::kWidthAt, w);
  bmp::put_u32(info, bmp::kHeightAt, h);  // positive: bottom row first
  bmp::put_u16(info, bmp::kPlanesAt, 1);
  bmp::put_u16(info, bmp::kBitCountAt, 32);
  bmp::put_u32(info, bmp::kCompressionAt, bmp::kCompressionRgb);
  bmp::put_u32(info, bmp::kImageSizeAt, static_cast<std::uint32_t>(image_size));
}

// The images-only check draws at this resolution: fine enough that a hairline or a letter
// changes pixels, small enough to cost a few milliseconds; a page larger than A3 is drawn
// coarser, within kCheckPixels.
constexpr double kCheckDpi = 144;
constexpr double kCheckPixels = 4e6;
// How far a pixel of the page may lie from the images drawn alone: the two resample the images
// in slightly different ways.
constexpr int kCheckTolerance = 24;

using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// A white surface of w x h points at the check's resolution, with its drawing context.
std::pair<Surface, Cairo> check_canvas(double w, double h) {
  const double scale = std::min(kCheckDpi / 72.0, std::sqrt(kCheckPixels / (w * h)));
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24,
                                             static_cast<int>(std::ceil(w * scale)),
                                             static_cast<int>(std::ceil(h * scale))));
  Cairo cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  cairo_scale(cr.get(), scale, scale);
  return {std::move(surface), std::move(cr)};
}

bool look_alike(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a);
  const int h = cairo_image_surface_get_height(a);
  const int stride = cairo_image_surface_get_stride(a);
  if (cairo_surface_status(a) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_status(b) != CAIRO_STATUS_SUCCESS || w != cairo_image_surface_get_width(b) ||
      h != cairo_image_surface_get_height(b) || stride != cairo_image_surface_get_stride(b)) {
    return false;
  }
  const std::uint8_t* pa = cairo_image_surface_get_data(a);
  const std::uint8_t* pb = cairo_image_surface_get_data(b);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* ra = pa + static_cast<std::ptrdiff_t>(y) * stride;
    const std::uint8_t* rb = pb + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w * 4; ++x) {
      if ((x & 3) != 3 && std::abs(int{ra[x]} - int{rb[x]}) > kCheckTolerance) return false;
    }
  }
  return true;
}

// poppler maps an image to whole points; an edge within a point of the page's edge is taken to
// be on it, as a scan that fills the page is.
PopplerRectangle snapped(PopplerRectangle area, double w, double h) {
  auto snap = [](double& edge, double to) {
    if (std::fabs(edge - to) <= 1) edge = to;
  };
  snap(area.x1, 0);
  snap(area.y1, 0);
  snap(area.x2, w);
  snap(area.y2, h);
  return area;
}

class PopplerPdfPage final : public PdfPage {
 public:
  explicit PopplerPdfPage(GObjectPtr<PopplerPage> page) : page_(std::move(page)) {}

  std::expected<PdfPageSize, std::string> size() override {
    const std::lock_guard lock(poppler_mutex());
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    // Points (1/72 inch) to DIPs (1/96 inch).
    return PdfPageSize{static_cast<float>(w * 96.0 / 72.0), static_cast<float>(h * 96.0 / 72.0)};
  }

  // The page drawn as it prints and its images drawn alone where poppler maps them, upright and
  // whole, must look alike: then nothing else shows on the page.
  std::optional<double> images_only_dpi() override {
    const std::lock_guard lock(poppler_mutex());
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    GList* mapping = poppler_page_get_image_mapping(page_.get());
    if (mapping == nullptr) return std::nullopt;
    auto [page, page_cr] = check_canvas(w, h);
    poppler_page_render_for_printing(page_.get(), page_cr.get());
    auto [images, images_cr] = check_canvas(w, h);
    double finest = 0;
    bool drawn = true;
    for (GList* item = mapping; item != nullptr && drawn; item = item->next) {
      const auto* map = static_cast<const PopplerImageMapping*>(item->data);
      const PopplerRectangle area = snapped(map->area, w, h);
      const double area_w = area.x2 - area.x1;
      const double area_h = area.y2 - area.y1;
      const Surface image(poppler_page_get_image(page_.get(), map->image_id));
      drawn = image && area_w > 0 && area_h > 0;
      if (!drawn) break;
      const int image_w = cairo_image_surface_get_width(image.get());
      const int image_h = cairo_image_surface_get_height(image.get());
      finest = std::max({finest, image_w / area_w * 72.0, image_h / area_h * 72.0});
      cairo_t* cr = images_cr.get();
      cairo_save(cr);
      cairo_rectangle(cr, area.x1, area.y1, area_w, area_h);
      cairo_clip(cr);
      cairo_translate(cr, area.x1, area.y1);
      cairo_scale(cr, area_w / image_w, area_h / image_h);
      cairo_set_source_surface(cr, image.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    poppler_page_free_image_mapping(mapping);
    page_cr.reset();
    images_cr.reset();
    if (!drawn || finest <= 0 || !look_alike(page.get(), images.get())) return std::nullopt;
    return finest;
  }

  std::expected<std::vector<std::uint8_t>, std::string> render_bmp(std::uint32_t px_w,
                                                                   std::uint32_t px_h) override {
    std::vector<std::uint8_t> bmp;
    if (auto rendered = render_bmp_into(px_w, px_h, bmp); !rendered) {
      return std::unexpected(std::move(rendered.error()));
    }
    return bmp;
  }

  // Poppler draws straight into the rows of the BMP: the 64-byte pixel offset keeps them
  // aligned for cairo.
  std::expected<void, std::string> render_bmp_into(std::uint32_t px_w, std::uint32_t px_h,
                                                   std::vector<std::uint8_t>& bmp) override {
    if (px_w == 0 || px_h == 0 || px_w > kMaxSide || px_h > kMaxSide) {
      bmp.clear();
      return std::unexpected(cairo_text(CAIRO_STATUS_INVALID_SIZE));
    }
    make_white_bmp(px_w, px_h, bmp);
    const std::lock_guard lock(poppler_mutex());
    const int stride = static_cast<int>(px_w) * 4;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create_for_data(
        bmp.data() + kPixelOffset, CAIRO_FORMAT_ARGB32, static_cast<int>(px_w),
        static_cast<int>(px_h), stride));
    if (const cairo_status_t s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) {
      return std::unexpected(cairo_text(s));
    }
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    // Drawn upside down, so the rows land bottom row first as the BMP stores them.
    cairo_translate(cr.get(), 0, px_h);
    cairo_scale(cr.get(), w > 0 ? px_w / w : 1.0, -(h > 0 ? px_h / h : 1.0));
    poppler_page_render_for_printing(page_.get(), cr.get());
    const cairo_status_t status = cairo_status(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
      bmp.clear();
      return std::unexpected(cairo_text(status));
    }
    return {};
  }

 private:
  GObjectPtr<PopplerPage> page_;
};

class PopplerPdfDocument final : public PdfDocument {
 public:
  explicit PopplerPdfDocument(GObjectPtr<PopplerDocument> document)
      : document_(std::move(document)) {}

  std::expected<std::uint32_t, std::string> page_count() override {
    const std::lock_guard lock(poppler_mutex());
    const int n = poppler_document_get_n_pages(document_.get());
    if (n < 0) {
      return std::unexpected(fmt::format("Seitenzahl nicht lesbar (0x{:08X})",
                                         static_cast<std::uint32_t>(POPPLER_ERROR_INVALID)));
    }
    return static_cast<std::uint32_t>(n);
  }

  std::expected<std::unique_ptr<PdfPage>, std::string> page(std::uint32_t index) override {
    const std::lock_guard lock(poppler_mutex());
    const int n = poppler_document_get_n_pages(document_.get());
    PopplerPage* page = n > 0 && index < static_cast<std::uint32_t>(n)
                            ? poppler_document_get_page(document_.get(), static_cast<int>(index))
                            : nullptr;
    if (page == nullptr) {
      return std::unexpected(fmt::format("Seite {} nicht vorhanden (0x{:08X})", index,
                                         static_cast<std::uint32_t>(POPPLER_ERROR_INVALID)));
    }
    return std::make_unique<PopplerPdfPage>(GObjectPtr<PopplerPage>(page));
  }

 private:
  GObjectPtr<PopplerDocument> document_;
};

class PopplerPdfRenderer final : public PdfRenderer {
 public:
  std::expected<std::unique_ptr<PdfDocument>, std::string> load_from_file(
      std::string_view path) override {
    const std::string path_text(path);
    GError* error = nullptr;
    const std::lock_guard lock(poppler_mutex());
    gchar* uri = g_filename_to_uri(path_text.c_str(), nullptr, &error);
    if (uri == nullptr) return std::unexpected(gerror_text(error));
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (document == nullptr) return std::unexpected(gerror_text(error));
    return std::make_unique<PopplerPdfDocument>(GObjectPtr<PopplerDocument>(document));
  }
};

}  // namespace

std::shared_ptr<PdfRenderer> make_poppler_pdf_renderer() {
  return std::make_shared<PopplerPdfRenderer>();
}

}  // namespace quorvane::platform
