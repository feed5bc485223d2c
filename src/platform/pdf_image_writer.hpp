#pragma once
// A PDF document of raster pages, written as it goes: each image is converted, compressed and
// written while it is drawn, straight from the caller's pixels, so the writer keeps no page and
// its output can be streamed to the printer as pages finish. Images are deflated in strips on a
// process-wide pool of threads and joined into one zlib stream per image; an image whose pixels
// are all grey goes out as DeviceGray, one of black and white pixels only as 1-bit DeviceGray.
// Photos go out as JPEG (DCT) streams instead, unless they are black and white only.
//
// Thread: a writer is used by one thread at a time; writers share the compression pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dib.hpp"
#include "platform/page_geometry.hpp"

namespace quorvane::platform {

class PdfImageWriter {
 public:
  // Receives the document's bytes in order; false stops the writer.
  using Output = std::function<bool(std::span<const std::uint8_t>)>;

  PdfImageWriter(Output output, std::string_view title, const PdfSheet& sheet);
  ~PdfImageWriter();
  PdfImageWriter(const PdfImageWriter&) = delete;
  PdfImageWriter& operator=(const PdfImageWriter&) = delete;

  bool start_page();
  // The pixels are read only during the call.
  bool draw(const BgrPixels& pixels, const DeviceRect& dest);
  // The same, encoded lossily as a photo, for images that nothing drawn with them loses by.
  bool draw_photo(const BgrPixels& pixels, const DeviceRect& dest);
  // An 8-bit coverage mask (255: covered) painted in one COLORREF colour; covered means at
  // least half covered.
  bool draw_mask(std::span<const std::uint8_t> mask, std::int32_t stride, std::int32_t width,
                 std::int32_t height, const DeviceRect& dest, std::uint32_t colorref);
  bool fill(const DeviceRect& rect, std::uint32_t colorref);
  bool end_page();
  // The page tree, the cross-reference table and the trailer; nothing may follow.
  bool finish();

  bool ok() const { return ok_; }
  int pages() const { return static_cast<int>(page_objects_.size()); }

 private:
  int new_object();
  bool begin_object(int object);
  bool put(std::string_view text);
  bool put(std::span<const std::uint8_t> bytes);
  bool write_image_stream(const BgrPixels& pixels, bool gray, int length_object);
  bool write_photo_stream(const BgrPixels& pixels, bool gray, int length_object);
  bool put_image(const BgrPixels& pixels, const DeviceRect& dest, bool photo);
  std::string placement(const DeviceRect& dest) const;

  Output output_;
  PdfSheet sheet_;
  std::string title_;
  bool ok_ = true;
  bool in_page_ = false;
  std::uint64_t position_ = 0;
  std::vector<std::uint64_t> offsets_;  // by object number; [0] unused
  std::vector<int> page_objects_;
  std::string content_;                                // the open page's content stream
  std::vector<std::pair<std::string, int>> xobjects_;  // the open page's images
  struct Strips;
  std::unique_ptr<Strips> strips_;
};

}  // namespace quorvane::platform
