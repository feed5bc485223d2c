#pragma once
// A printer device context shaped after what the printing code expects of one: device caps,
// documents of pages, fonts by face name, text at device-pixel positions and bitmaps stretched
// onto a destination rectangle. Results follow the same conventions: start_doc/start_page
// return > 0 on success; stretch_dib returns 0 on failure.
//
// Thread: a context is used by one thread at a time; different contexts are independent.
// Destroying the context is DeleteDC: it releases everything it still holds.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::platform {

class PdfPage;
enum class PageTurn;

struct DeviceCaps {
  std::int32_t dpi_x = 0;   // LOGPIXELSX
  std::int32_t dpi_y = 0;   // LOGPIXELSY
  std::int32_t page_w = 0;  // HORZRES: printable width in device pixels
  std::int32_t page_h = 0;  // VERTRES: printable height in device pixels
};

struct FontSpec {
  std::int32_t height = 0;  // negative: character height without internal leading
  std::int32_t weight = 400;
  std::string face;
};

using FontHandle = std::uint32_t;  // 0 = creation failed

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;

  virtual DeviceCaps caps() = 0;
  virtual int start_doc(std::string_view doc_name) = 0;
  virtual int start_page() = 0;
  virtual int end_page() = 0;
  // Releases the pages ended so far to the spooler as one job named after the document.
  virtual int end_doc() = 0;
  // Why the latest start_doc or end_doc failed, or why the document's bytes stopped reaching the
  // spooler in between (the drawing calls fail from then on), when the device can say; empty
  // otherwise.
  virtual std::string error_text() const = 0;
  // Whether the latest start_doc was refused because the spooler is busy or full, so that the
  // same document may pass a little later.
  virtual bool busy() const { return false; }

  virtual void set_bk_mode_transparent() = 0;
  virtual void set_text_color(std::uint32_t colorref) = 0;
  virtual FontHandle create_font(const FontSpec& spec) = 0;
  virtual void select_font(FontHandle font) = 0;
  virtual void delete_font(FontHandle font) = 0;
  // Draws UTF-8 text with its top left at (x, y).
  virtual bool text_out(std::int32_t x, std::int32_t y, std::string_view text) = 0;
  // How wide text_out would draw the text in the selected font, in device pixels; 0 when the
  // device cannot say.
  virtual std::int32_t text_width(std::string_view /*text*/) { return 0; }
  // Stretches a DIB (bitmap info from the BITMAPINFOHEADER on, pixel bits separately) onto the
  // destination rectangle; returns the number of scan lines drawn, 0 on failure.
  virtual int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                          std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y,
                          std::int32_t src_w, std::int32_t src_h,
                          std::span<const std::uint8_t> bits,
                          std::span<const std::uint8_t> bitmap_info) = 0;
  // Whether the open page can take a PDF page drawn as vectors, which prints as its page image
  // would and keeps text as text: page_of_images tells a page that shows nothing but images, which
  // does not start a document of vector pages.
  virtual bool draws_pdf_pages(bool /*page_of_images*/) { return false; }
  // The page drawn onto the destination rectangle of the open page, turned as its image would
  // be; false when it could not be drawn.
  virtual bool draw_pdf_page(PdfPage& /*page*/, std::int32_t /*dest_x*/, std::int32_t /*dest_y*/,
                             std::int32_t /*dest_w*/, std::int32_t /*dest_h*/, PageTurn /*turn*/) {
    return false;
  }
  // Whether the images stretched from now on may be encoded lossily (as photos are): nothing
  // drawn with them loses by it. Off for a new document.
  virtual void allow_lossy_images(bool /*allowed*/) {}
};

// Why create() made no context for a printer that has no driver that could serve the name.
inline constexpr std::string_view kNoDriver = "Druckertreiber nicht verfügbar";

// CreateDCW for a printer. The error is the text that follows "<printer>: " in the print error:
// kNoDriver when no driver serves that name, else what keeps the printer from drawing (the
// print system cannot be reached; the queue takes raw data only).
class DeviceContextFactory {
 public:
  virtual ~DeviceContextFactory() = default;
  virtual std::expected<std::unique_ptr<DeviceContext>, std::string> create(
      std::string_view printer_name) = 0;
  // The printer's queue has no driver and hands every document to the device as it is, so
  // that only data in the device's own language prints there. create() refuses such a queue.
  virtual bool is_raw_queue(std::string_view /*printer_name*/) { return false; }
};

}  // namespace quorvane::platform
