// poppler-glib and cairo stay in this file.

#include "platform/pdf_poppler.hpp"

#include <GfxState.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Stream.h>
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

// Drops the file's pages from the process's resident memory: they stay in the page cache and
// are read in again when needed, so a long document does not pile up in memory page by page.
void release_resident(std::span<const std::uint8_t> file) {
  if (file.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(file.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(file.data()) + file.size();
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// What a page draws, found by interpreting its content without drawing it: the images' sizes
// come from their dictionaries and where the content places them, so no image is decoded.
class ContentScan final : public OutputDev {
 public:
  // w x h: the page in points as it is shown (its /Rotate applied), y down.
  ContentScan(double w, double h) : page_w_(w), page_h_(h) {}

  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }

  void stroke(GfxState*) override { other_ = true; }
  void fill(GfxState*) override { other_ = true; }
  void eoFill(GfxState*) override { other_ = true; }

  void drawChar(GfxState* state, double, double, double, double, double, double, CharCode, int,
                const Unicode*, int) override {
    // Modes 3 and 7 draw nothing: the text layer of a scan that was read by OCR.
    const int mode = state->getRender();
    if (mode != 3 && mode != 7) other_ = true;
  }

  void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                     bool interpolate, bool inline_image) override {
    image(state, width, height, true);
    OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inline_image);
  }

  void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                 GfxImageColorMap* color_map, bool interpolate, const int* mask_colors,
                 bool inline_image) override {
    image(state, width, height,
          color_map != nullptr && color_map->getNumPixelComps() == 1 && color_map->getBits() == 1);
    OutputDev::drawImage(state, ref, str, width, height, color_map, interpolate, mask_colors,
                         inline_image);
  }

  void drawMaskedImage(GfxState* state, Object*, Stream*, int width, int height,
                       GfxImageColorMap* color_map, bool, Stream*, int, int, bool, bool) override {
    image(state, width, height,
          color_map != nullptr && color_map->getNumPixelComps() == 1 && color_map->getBits() == 1);
  }

  void drawSoftMaskedImage(GfxState* state, Object*, Stream*, int width, int height,
                           GfxImageColorMap*, bool, Stream*, int, int, GfxImageColorMap*,
                           bool) override {
    image(state, width, height, false);
  }

  PageContent content() const {
    PageContent c;
    if (images_ == 0) return c;
    if (upright_ && finest_ > 0) c.images_dpi = finest_;
    c.only_images = !other_ && c.images_dpi.has_value();
    c.bilevel = bilevel_;
    return c;
  }

 private:
  void image(GfxState* state, int width, int height, bool bilevel) {
    ++images_;
    bilevel_ = bilevel_ && bilevel;
    const double* m = state->getCTM();
    // Upright and unmirrored: the image's rows run across, its first row at the top.
    constexpr double kSkew = 1e-6;
    const bool upright = std::fabs(m[1]) < kSkew && std::fabs(m[2]) < kSkew && m[0] > 0 &&
                         m[3] < 0 && width > 0 && height > 0;
    if (!upright) {
      upright_ = false;
      return;
    }
    const double x0 = m[4];
    const double x1 = m[4] + m[0];
    const double y0 = m[5] + m[3];
    const double y1 = m[5];
    // Cut by a clip, or reaching past the page, it shows less than its pixels: the page image
    // then differs from the image.
    double cx0 = 0;
    double cy0 = 0;
    double cx1 = 0;
    double cy1 = 0;
    state->getClipBBox(&cx0, &cy0, &cx1, &cy1);
    constexpr double kEdge = 1;  // a point: poppler's clip is not finer
    if (x0 < std::max(cx0, 0.0) - kEdge || y0 < std::max(cy0, 0.0) - kEdge ||
        x1 > std::min(cx1, page_w_) + kEdge || y1 > std::min(cy1, page_h_) + kEdge) {
      upright_ = false;
      return;
    }
    finest_ = std::max({finest_, width / m[0] * 72.0, height / -m[3] * 72.0});
  }

  double page_w_;
  double page_h_;
  int images_ = 0;
  double finest_ = 0;
  bool other_ = false;
  bool upright_ = true;
  bool bilevel_ = true;
};

class PopplerPdfPage final : public PdfPage {
 public:
  // file: the mapped document and core: the same parsed for reading its content, both of
  // which outlive the page.
  PopplerPdfPage(GObjectPtr<PopplerPage> page, std::span<const std::uint8_t> file, PDFDoc* core,
                 int index)
      : page_(std::move(page)), file_(file), core_(core), index_(index) {}
  ~PopplerPdfPage() override {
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

  PageContent content() override {
    const std::lock_guard lock(poppler_mutex());
    if (core_ == nullptr || !core_->isOk()) return {};
    double w = 0;
    double h = 0;
    poppler_page_get_size(page_.get(), &w, &h);
    if (w <= 0 || h <= 0) return {};
    ContentScan scan(w, h);
    // As poppler-glib prints it: the crop box, the page's /Rotate, annotations.
    core_->displayPage(&scan, index_ + 1, 72, 72, 0, false, true, true);
    return scan.content();
  }

  bool draw_vectors(cairo_t* cr) override {
    const std::lock_guard lock(poppler_mutex());
    poppler_page_render_for_printing(page_.get(), cr);
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  }

  std::expected<std::vector<std::uint8_t>, std::string> render_bmp(std::uint32_t px_w,
                                                                   std::uint32_t px_h) override {
    std::vector<std::uint8_t> bmp;
    if (auto rendered = render_bmp_into(px_w, px_h, bmp, PageTurn::Upright); !rendered) {
      return std::unexpected(std::move(rendered.error()));
    }
    return bmp;
  }

  // Poppler draws straight into the rows of the BMP: the 64-byte pixel offset keeps them
  // aligned for cairo.
  std::expected<void, std::string> render_bmp_into(std::uint32_t px_w, std::uint32_t px_h,
                                                   std::vector<std::uint8_t>& bmp,
                                                   PageTurn turn) override {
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
    if (turn == PageTurn::Quarter) {
      // The page's top along the image's left edge, its left along the image's bottom row,
      // which the BMP stores first.
      cairo_matrix_t m;
      cairo_matrix_init(&m, 0, w > 0 ? px_h / w : 1.0, h > 0 ? px_w / h : 1.0, 0, 0, 0);
      cairo_transform(cr.get(), &m);
    } else {
      // Drawn upside down, so the rows land bottom row first as the BMP stores them.
      cairo_translate(cr.get(), 0, px_h);
      cairo_scale(cr.get(), w > 0 ? px_w / w : 1.0, -(h > 0 ? px_h / h : 1.0));
    }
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
  std::span<const std::uint8_t> file_;
  PDFDoc* core_;
  int index_;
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
    if (!core_ && !file_.empty()) {
      // Parsed a second time, from the same bytes, for reading the pages' content.
      core_.reset(new PDFDoc(new MemStream(reinterpret_cast<const char*>(file_.data()), 0,
                                           static_cast<Goffset>(file_.size()), Object(objNull))));
    }
    return std::make_unique<PopplerPdfPage>(GObjectPtr<PopplerPage>(page), file_, core_.get(),
                                            static_cast<int>(index));
  }

 private:
  GObjectPtr<PopplerDocument> document_;
  std::span<const std::uint8_t> file_;
  struct CoreDeleter {
    void operator()(PDFDoc* doc) const {
      const std::lock_guard lock(poppler_mutex());
      delete doc;
    }
  };
  // Destroyed before the document that holds the bytes.
  std::unique_ptr<PDFDoc, CoreDeleter> core_;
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
