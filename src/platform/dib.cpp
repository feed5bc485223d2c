/*
 * Checks a bitmap header and clips a source rectangle so that read_dib hands back a pixel view
 * into the caller's bits and the destination rectangle those pixels land on. Nothing is copied or
 * drawn. The view always starts at the row drawn at the top and steps down the page, whichever way
 * the rows are stored.
 */
#include "platform/dib.hpp"

#include <algorithm>
#include <limits>

#include "core/bmp.hpp"

namespace quorvane::platform {

std::optional<DibSource> read_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y,
                                  std::int32_t src_w, std::int32_t src_h,
                                  std::span<const std::uint8_t> bits,
                                  std::span<const std::uint8_t> bitmap_info) {
  namespace bmp = core::bmp;
  if (dest_w == 0 || dest_h == 0 || bitmap_info.size() < bmp::kInfoHeaderSize) return std::nullopt;
  const std::uint32_t header_size = bmp::read_u32(bitmap_info, bmp::kInfoSizeAt);
  const auto width = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kWidthAt));
  const auto height = static_cast<std::int32_t>(bmp::read_u32(bitmap_info, bmp::kHeightAt));
  const std::uint16_t planes = bmp::read_u16(bitmap_info, bmp::kPlanesAt);
  const std::uint16_t bit_count = bmp::read_u16(bitmap_info, bmp::kBitCountAt);
  const std::uint32_t compression = bmp::read_u32(bitmap_info, bmp::kCompressionAt);
  // Besides the header checks, a height of INT32_MIN is refused so that the row count and the
  // clipped height, which is stored as int32, stay in range.
  if (header_size < bmp::kInfoHeaderSize || planes != 1 || compression != bmp::kCompressionRgb ||
      (bit_count != 24 && bit_count != 32) || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  const bool bottom_up = height > 0;
  const std::int64_t rows = bottom_up ? height : -static_cast<std::int64_t>(height);
  // Rows are padded to whole 32-bit words: a 3-pixel 24-bit row holds 9 bytes and takes
  // (3*24+31)/32*4 = 12.
  const std::int64_t stride = ((static_cast<std::int64_t>(width) * bit_count + 31) / 32) * 4;
  // The bits must cover every row at full stride, including the last row's padding.
  if (static_cast<std::int64_t>(bits.size()) < stride * rows) return std::nullopt;

  // The source rectangle, clipped to the image; its y counts from the bottom row of a
  // bottom-up image and from the top row of a top-down one.
  const std::int64_t x0 = std::max<std::int64_t>(src_x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(src_y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_x) + src_w, width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(src_y) + src_h, rows);
  if (src_w <= 0 || src_h <= 0 || x1 <= x0 || y1 <= y0) return std::nullopt;

  DibSource source;
  const std::int64_t bytes_per_pixel = bit_count / 8;
  // In a bottom-up image memory row 0 is the bottom row, so the highest clipped row, y1-1, is
  // drawn first and the step back through memory is negative.
  const std::int64_t top_memory_row = bottom_up ? y1 - 1 : y0;
  source.pixels.top_row = bits.data() + top_memory_row * stride + x0 * bytes_per_pixel;
  source.pixels.row_step = static_cast<std::ptrdiff_t>(bottom_up ? -stride : stride);
  source.pixels.width = static_cast<std::int32_t>(x1 - x0);
  source.pixels.height = static_cast<std::int32_t>(y1 - y0);
  source.pixels.bytes_per_pixel = static_cast<std::int32_t>(bytes_per_pixel);
  source.rows = source.pixels.height;

  // The part of the destination that the clipped source rectangle covers.
  const double sx = static_cast<double>(dest_w) / src_w;
  const double sy = static_cast<double>(dest_h) / src_h;
  // Rows clipped away above the drawn part push the destination down: bottom-up with src_y 0,
  // src_h 10 and 6 rows gives y1 6, so the top moves down 4*sy; top-down with src_y -2 gives y0 0,
  // so it moves 2*sy.
  const double top_offset = bottom_up ? (static_cast<double>(src_y) + src_h - y1) : (y0 - src_y);
  source.dest = {dest_x + (x0 - src_x) * sx, dest_y + top_offset * sy, source.pixels.width * sx,
                 source.pixels.height * sy};
  return source;
}

}  // namespace quorvane::platform
