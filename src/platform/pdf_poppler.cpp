// poppler-glib and cairo stay in this file.

#include "platform/pdf_poppler.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <glib.h>
#include <poppler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// How far a pixel of the page may lie from the images drawn alone: the two resample the images
// in slightly different ways.
constexpr int kCheckTolerance = 24;
// The images are drawn alone into bands of this many pixels at most: the page image is compared
// band by band, with no second page-sized image.
constexpr std::size_t kCheckBandPixels = 512 * 1024;

using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// Whether no byte of a lies further than the tolerance from the same byte of b. Compared in
// runs of a fixed length, which the compiler turns into vector instructions.
bool bytes_alike(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::size_t kRun = 64;
  std::uint8_t worst = 0;
  auto widen = [&worst](std::uint8_t p, std::uint8_t q) {
    worst = std::max<std::uint8_t>(worst, p > q ? p - q : q - p);
  };
  std::size_t x = 0;
  for (; x + kRun <= n; x += kRun) {
    for (std::size_t k = 0; k < kRun; ++k) widen(a[x + k], b[x + k]);
  }
  for (; x < n; ++x) widen(a[x], b[x]);
  return worst <= kCheckTolerance;
}

// Whether the rows of band (top row first) match rows [top, top + band height) of the page
// image, whose rows are stored bottom row first. Both are opaque, so their alpha bytes agree.
bool band_looks_alike(cairo_surface_t* band, const std::uint8_t* pixels, std::uint32_t w,
                      std::uint32_t h, std::uint32_t top) {
  cairo_surface_flush(band);
  const std::uint8_t* data = cairo_image_surface_get_data(band);
  const int stride = cairo_image_surface_get_stride(band);
  const auto rows = static_cast<std::uint32_t>(cairo_image_surface_get_height(band));
  for (std::uint32_t y = 0; y < rows && top + y < h; ++y) {
    if (!bytes_alike(data + static_cast<std::ptrdiff_t>(y) * stride,
                     pixels + std::size_t{h - 1 - top - y} * w * 4, std::size_t{w} * 4)) {
      return false;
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

// Drops the file's pages from the process's resident memory: they stay in the page cache and
// are read in again when needed, so a long document does not pile up in memory page by page.
void release_resident(std::span<const std::uint8_t> file) {
  if (file.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(file.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(file.data()) + file.size();
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

class PopplerPdfPage final : public PdfPage {
 public:
  // file: the mapped document, which outlives the page.
  PopplerPdfPage(GObjectPtr<PopplerPage> page, std::span<const std::uint8_t> file)
      : page_(std::move(page)), file_(file) {}
  ~PopplerPdfPage() override {
    images_.clear();
    page_.reset();
    release_resident(file_);
  }
  PopplerPdfPage(const PopplerPdfPage&) = delete;
  PopplerPdfPage& operator=(const PopplerPdfPage&) = delete;

  std::expected<PdfPageSize, std::string> size() override {
    const std::lock_guard lock(poppler_mutex());
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    // Points (1/72 inch) to DIPs (1/96 inch).
    return PdfPageSize{static_cast<float>(w * 96.0 / 72.0), static_cast<float>(h * 96.0 / 72.0)};
  }

  // The images where poppler maps them, each read once (a scan's decoding is most of what a
  // page of one costs), kept for the check after the page is rendered.
  std::optional<double> image_dpi() override {
    const std::lock_guard lock(poppler_mutex());
    if (!images_read_) {
      images_read_ = true;
      read_images();
    }
    if (finest_ <= 0) return std::nullopt;
    return finest_;
  }

  // The page drawn as it prints and its images drawn alone where poppler maps them, upright and
  // whole, at the same size, must look alike: then nothing else shows on the page.
  bool shows_only_images(std::span<const std::uint8_t> bmp) override {
    std::vector<MappedImage> images = std::move(images_);
    images_.clear();
    finest_ = 0;
    namespace b = core::bmp;
    if (images.empty() || bmp.size() < b::kMinFileSize) return false;
    const std::uint32_t offset = b::read_u32(bmp, b::kPixelOffsetAt);
    const std::uint32_t w = b::read_u32(bmp, b::kFileHeaderSize + b::kWidthAt);
    const std::uint32_t h = b::read_u32(bmp, b::kFileHeaderSize + b::kHeightAt);
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || offset > bmp.size() ||
        (bmp.size() - offset) / 4 / w < h) {
      return false;
    }
    double page_w = 0;
    double page_h = 0;
    {
      const std::lock_guard lock(poppler_mutex());
      poppler_page_get_size(page_.get(), &page_w, &page_h);
    }
    if (page_w <= 0 || page_h <= 0) return false;
    const auto band_h =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(kCheckBandPixels / w, 1, h));
    const Surface band(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w),
                                                  static_cast<int>(band_h)));
    if (cairo_surface_status(band.get()) != CAIRO_STATUS_SUCCESS) return false;
    for (std::uint32_t top = 0; top < h; top += band_h) {
      const Cairo cr(cairo_create(band.get()));
      cairo_set_source_rgb(cr.get(), 1, 1, 1);
      cairo_paint(cr.get());
      cairo_translate(cr.get(), 0, -static_cast<double>(top));
      cairo_scale(cr.get(), w / page_w, h / page_h);
      for (const MappedImage& m : images) draw_alone(cr.get(), m);
      if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS ||
          !band_looks_alike(band.get(), bmp.data() + offset, w, h, top)) {
        return false;
      }
    }
    return true;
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
  struct MappedImage {
    PopplerRectangle area;  // snapped
    Surface image;
  };

  // Any image that poppler cannot hand out makes the page one that is not only images.
  void read_images() {
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    if (w <= 0 || h <= 0) return;
    GList* mapping = poppler_page_get_image_mapping(page_.get());
    double finest = 0;
    for (GList* item = mapping; item != nullptr; item = item->next) {
      const auto* map = static_cast<const PopplerImageMapping*>(item->data);
      const PopplerRectangle area = snapped(map->area, w, h);
      const double area_w = area.x2 - area.x1;
      const double area_h = area.y2 - area.y1;
      Surface image(poppler_page_get_image(page_.get(), map->image_id));
      if (!image || area_w <= 0 || area_h <= 0 ||
          cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
        finest = 0;
        images_.clear();
        break;
      }
      const int image_w = cairo_image_surface_get_width(image.get());
      const int image_h = cairo_image_surface_get_height(image.get());
      finest = std::max({finest, image_w / area_w * 72.0, image_h / area_h * 72.0});
      images_.push_back({area, std::move(image)});
    }
    poppler_page_free_image_mapping(mapping);
    finest_ = finest;
  }

  static void draw_alone(cairo_t* cr, const MappedImage& m) {
    const PopplerRectangle& area = m.area;
    const double area_w = area.x2 - area.x1;
    const double area_h = area.y2 - area.y1;
    const int image_w = cairo_image_surface_get_width(m.image.get());
    const int image_h = cairo_image_surface_get_height(m.image.get());
    cairo_save(cr);
    cairo_rectangle(cr, area.x1, area.y1, area_w, area_h);
    cairo_clip(cr);
    cairo_translate(cr, area.x1, area.y1);
    cairo_scale(cr, area_w / image_w, area_h / image_h);
    cairo_set_source_surface(cr, m.image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  GObjectPtr<PopplerPage> page_;
  std::span<const std::uint8_t> file_;
  bool images_read_ = false;
  double finest_ = 0;
  std::vector<MappedImage> images_;
};

class PopplerPdfDocument final : public PdfDocument {
 public:
  // file: the mapped bytes that the document is parsed from; poppler holds them.
  PopplerPdfDocument(GObjectPtr<PopplerDocument> document, std::span<const std::uint8_t> file)
      : document_(std::move(document)), file_(file) {}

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
    return std::make_unique<PopplerPdfPage>(GObjectPtr<PopplerPage>(page), file_);
  }

 private:
  GObjectPtr<PopplerDocument> document_;
  std::span<const std::uint8_t> file_;
};

class PopplerPdfRenderer final : public PdfRenderer {
 public:
  std::expected<std::unique_ptr<PdfDocument>, std::string> load_from_file(
      std::string_view path) override {
    const std::string path_text(path);
    GError* error = nullptr;
    // Parsed from the file mapped into memory: poppler reads a file 256 bytes at a time, a
    // system call each, and reads an image's data again every time it draws it.
    GMappedFile* mapped = g_mapped_file_new(path_text.c_str(), FALSE, &error);
    if (mapped == nullptr) return std::unexpected(gerror_text(error));
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    const std::lock_guard lock(poppler_mutex());
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    PopplerDocument* document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    if (document == nullptr) return std::unexpected(gerror_text(error));
    return std::make_unique<PopplerPdfDocument>(GObjectPtr<PopplerDocument>(document),
                                                std::span(data, data ? size : 0));
  }
};

}  // namespace

std::shared_ptr<PdfRenderer> make_poppler_pdf_renderer() {
  return std::make_shared<PopplerPdfRenderer>();
}

}  // namespace quorvane::platform
