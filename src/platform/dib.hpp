#pragma once
// A device-independent bitmap as stretch_dib receives it, checked against its header and
// clipped: what the device contexts draw, and where. Pure byte and rectangle arithmetic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/page_geometry.hpp"

namespace quorvane::platform {

// Pixels in blue, green, red byte order (and a fourth byte that is not looked at), as a DIB
// holds them. top_row is the row drawn at the top; row_step leads to the row below it and is
// negative for rows stored bottom first.
struct BgrPixels {
  const std::uint8_t* top_row = nullptr;
  std::ptrdiff_t row_step = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytes_per_pixel = 4;  // 3 or 4
};

// The source rectangle clipped to the image, its rows top first, and the part of the
// destination it covers. The pixels point into the caller's bits.
struct DibSource {
  BgrPixels pixels;  // the clipped rectangle
  DeviceRect dest;   // where it lands
  int rows = 0;      // scan lines drawn
};

// nullopt for what cannot be drawn: an empty destination, a header other than an uncompressed
// 24- or 32-bit one, bits shorter than the header says, or a source rectangle outside the image.
std::optional<DibSource> read_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y,
                                  std::int32_t src_w, std::int32_t src_h,
                                  std::span<const std::uint8_t> bits,
                                  std::span<const std::uint8_t> bitmap_info);

}  // namespace quorvane::platform
