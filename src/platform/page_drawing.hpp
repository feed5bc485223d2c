#pragma once
// The two ways a cairo device context draws a document's pages; the document's first drawing
// picks one. Text first: cairo and Pango draw vector pages (fonts embedded, text stays text).
// A bitmap first: the pages are written as images (pdf_image_writer.hpp), from the caller's
// rows as they are, with no copy kept. Both write into the document's stream as they go.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dib.hpp"
#include "platform/document_stream.hpp"
#include "platform/page_geometry.hpp"

namespace quorvane::platform {

class PangoFonts;
class PdfPage;
enum class PageTurn;

// How text is painted: its COLORREF, and whether its cell is filled white first.
struct TextPaint {
  std::uint32_t colorref = 0;
  bool transparent = false;
};

class PageDrawing {
 public:
  virtual ~PageDrawing() = default;
  // A page that ended before anything was drawn on the document.
  virtual void blank_page() = 0;
  virtual bool start_page() = 0;
  virtual bool end_page() = 0;
  // UTF-8 text with its top left at (x, y), in the fonts' selected font.
  virtual bool text(std::int32_t x, std::int32_t y, const char* text, const TextPaint& paint) = 0;
  // photo: the image may be encoded lossily, as nothing drawn with it loses by that.
  virtual bool image(const DibSource& source, bool photo) = 0;
  // Whether pdf_page draws here.
  virtual bool takes_pdf_pages() const { return false; }
  // A PDF page as vectors onto dest, turned as turn says.
  virtual bool pdf_page(PdfPage& /*page*/, const DeviceRect& /*dest*/, PageTurn /*turn*/) {
    return false;
  }
  // The document's end; false when it could not be drawn.
  virtual bool finish() = 0;
};

// nullptr when cairo cannot make the document.
std::unique_ptr<PageDrawing> open_vector_pages(DocumentStream& out, const PdfSheet& sheet,
                                               const std::string& title, const PangoFonts& fonts);

std::unique_ptr<PageDrawing> open_raster_pages(DocumentStream& out, const PdfSheet& sheet,
                                               const std::string& title, const PangoFonts& fonts);

}  // namespace quorvane::platform
