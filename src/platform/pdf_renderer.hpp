#pragma once
// A PDF renderer shaped after what the PDF printing expects of one: a document loaded from a
// file, its page count, each page's size in device-independent pixels (1/96 inch) and the page
// rendered into an in-memory BMP image of exactly the requested pixel size.
//
// Errors are system error texts: the component's message followed by " (0x%08X)" of its status
// code. Thread: a document and its pages are used by one thread at a time; different documents
// are independent. A page must not outlive its document.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _cairo cairo_t;  // NOLINT: cairo's own name, declared as cairo.h does

namespace quorvane::platform {

struct PdfPageSize {
  float width = 0;   // DIPs
  float height = 0;  // DIPs
};

// What a page draws, as far as printing it cares.
struct PageContent {
  // The finest resolution among its images in dots per inch; nullopt when it has none, or when
  // one is drawn turned, mirrored or cut.
  std::optional<double> images_dpi;
  // Nothing but its images shows (no visible text, no drawing, no annotation), each upright
  // and whole.
  bool only_images = false;
  // It has images, and each has two levels only: one bit per pixel, or a stencil mask.
  bool bilevel = false;
};

// How a page lies on its image: upright, or turned a quarter turn counter-clockwise (its top
// along the image's left edge), as a page that lies across the printer's paper is printed.
enum class PageTurn { Upright, Quarter };

class PdfPage {
 public:
  virtual ~PdfPage() = default;

  [[nodiscard]] virtual std::expected<PdfPageSize, std::string> size() = 0;

  // What the page draws, read from its content without drawing it.
  [[nodiscard]] virtual PageContent content() { return {}; }
  // Draws the page as it prints into cr, in points from its top left corner (its /Rotate
  // applied): text stays text, drawings stay drawings. Where it lands is the caller's
  // transformation. False when it could not be drawn.
  [[nodiscard]] virtual bool draw_vectors(cairo_t* /*cr*/) { return false; }
  // A complete BMP file: 14-byte file header, 40-byte info header, 32-bit BGRA rows bottom-up.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> render_bmp(
      std::uint32_t px_w, std::uint32_t px_h) = 0;

  // The same image in bmp, whose storage is used again when it is large enough: pages of one
  // document share one buffer instead of a fresh page-sized allocation each. On failure bmp
  // holds no image. Turned, the page's height runs along the image's width.
  [[nodiscard]] virtual std::expected<void, std::string> render_bmp_into(
      std::uint32_t px_w, std::uint32_t px_h, std::vector<std::uint8_t>& bmp, PageTurn /*turn*/) {
    auto image = render_bmp(px_w, px_h);
    if (!image) {
      bmp.clear();
      return std::unexpected(std::move(image.error()));
    }
    bmp = std::move(*image);
    return {};
  }
};

class PdfDocument {
 public:
  virtual ~PdfDocument() = default;

  [[nodiscard]] virtual std::expected<std::uint32_t, std::string> page_count() = 0;
  // index 0 is the first page.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PdfPage>, std::string> page(
      std::uint32_t index) = 0;
};

class PdfRenderer {
 public:
  virtual ~PdfRenderer() = default;

  // path: an absolute file path in UTF-8. A file that is not a PDF document is an error.
  [[nodiscard]] virtual std::expected<std::unique_ptr<PdfDocument>, std::string> load_from_file(
      std::string_view path) = 0;
};

}  // namespace quorvane::platform
