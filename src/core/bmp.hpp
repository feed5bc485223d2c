#pragma once
// The BMP file layout shared by the PDF renderer that writes page images and the printing code
// that reads them: BITMAPFILEHEADER (14 bytes), then BITMAPINFOHEADER (40 bytes), every field
// little-endian. Offsets of info header fields count from the start of the info header.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::core::bmp {

inline constexpr std::size_t kFileHeaderSize = 14;
inline constexpr std::size_t kInfoHeaderSize = 40;
inline constexpr std::size_t kMinFileSize = kFileHeaderSize + kInfoHeaderSize;

// BITMAPFILEHEADER
inline constexpr std::size_t kFileSizeAt = 2;
inline constexpr std::size_t kPixelOffsetAt = 10;

// BITMAPINFOHEADER
inline constexpr std::size_t kInfoSizeAt = 0;
inline constexpr std::size_t kWidthAt = 4;
inline constexpr std::size_t kHeightAt = 8;  // positive: bottom row first
inline constexpr std::size_t kPlanesAt = 12;
inline constexpr std::size_t kBitCountAt = 14;
inline constexpr std::size_t kCompressionAt = 16;
inline constexpr std::size_t kImageSizeAt = 20;

inline constexpr std::uint32_t kCompressionRgb = 0;  // BI_RGB

// The caller checks that the field lies inside bytes.
inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

inline void put_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<std::uint8_t>(v);
  bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

}  // namespace quorvane::core::bmp
