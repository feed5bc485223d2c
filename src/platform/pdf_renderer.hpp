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

namespace quorvane::platform {

struct PdfPageSize {
  float width = 0;   // DIPs
  float height = 0;  // DIPs
};

class PdfPage {
 public:
  virtual ~PdfPage() = default;

  [[nodiscard]] virtual std::expected<PdfPageSize, std::string> size() = 0;

  // When the page may show nothing but its images: the finest resolution among them in dots
  // per inch, nullopt when the page has no image. The images are read for this and kept for
  // shows_only_images.
  [[nodiscard]] virtual std::optional<double> image_dpi() { return std::nullopt; }
  // Whether bmp, this page as render_bmp_into drew it, shows nothing but the images that
  // image_dpi read: false when anything else shows (text, drawings, annotations), when an image
  // is drawn turned or cut, or when image_dpi found none. The images are let go.
  [[nodiscard]] virtual bool shows_only_images(std::span<const std::uint8_t> /*bmp*/) {
    return false;
  }
  // A complete BMP file: 14-byte file header, 40-byte info header, 32-bit BGRA rows bottom-up.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> render_bmp(
      std::uint32_t px_w, std::uint32_t px_h) = 0;

  // The same image in bmp, whose storage is used again when it is large enough: pages of one
  // document share one buffer instead of a fresh page-sized allocation each. On failure bmp
  // holds no image.
  [[nodiscard]] virtual std::expected<void, std::string> render_bmp_into(
      std::uint32_t px_w, std::uint32_t px_h, std::vector<std::uint8_t>& bmp) {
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
