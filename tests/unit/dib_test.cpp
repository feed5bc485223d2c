// A DIB as stretch_dib receives it: which headers are drawn, and which part of the image lands
// where once the source rectangle is clipped to it. No drawing library takes part.

#include "platform/dib.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/bmp.hpp"

namespace quorvane::platform {
namespace {

// Defaults describe a 4x4, 32-bit, single-plane, uncompressed image with a full-size info header;
// each case changes only the field it probes, so a refused header differs from an accepted one in
// exactly one place.
struct Header {
  std::int32_t width = 4;
  std::int32_t height = 4;  // negative: top row first
  std::uint16_t bit_count = 32;
  std::uint16_t planes = 1;
  std::uint32_t compression = core::bmp::kCompressionRgb;
  std::uint32_t size = core::bmp::kInfoHeaderSize;
};

// Writes each Header field at its offset into a zero-filled buffer of kInfoHeaderSize bytes; width
// and height are cast to uint32, so a height of -4 is stored as its two's-complement bit pattern.
std::vector<std::uint8_t> info_of(const Header& h) {
  namespace bmp = core::bmp;
  std::vector<std::uint8_t> info(bmp::kInfoHeaderSize, 0);
  bmp::put_u32(info, bmp::kInfoSizeAt, h.size);
  bmp::put_u32(info, bmp::kWidthAt, static_cast<std::uint32_t>(h.width));
  bmp::put_u32(info, bmp::kHeightAt, static_cast<std::uint32_t>(h.height));
  bmp::put_u16(info, bmp::kPlanesAt, h.planes);
  bmp::put_u16(info, bmp::kBitCountAt, h.bit_count);
  bmp::put_u32(info, bmp::kCompressionAt, h.compression);
  return info;
}

struct Rect {
  std::int32_t x, y, w, h;
};

struct Drawn {
  std::ptrdiff_t top_row_at;  // offset of the top row's first pixel in the bits
  std::ptrdiff_t row_step;
  std::int32_t width, height, bytes_per_pixel;
  DeviceRect dest;
};

// For a bottom-up image the source y counts from the bottom row: src {0, 2, 4, 4} keeps rows 2 and
// 3 from the bottom, which are the top two stored rows, so drawing starts at byte 48 and only the
// lower half of a 4-high destination, {0, 2, 4, 2}, is covered.
struct Case {
  const char* name;
  Header header;
  Rect src;
  Rect dest;
  std::optional<Drawn> drawn;
  // Bytes taken off the end of an exactly sized bits buffer; one is enough for read_dib to refuse.
  std::ptrdiff_t bits_short_by = 0;
};

// A 4x4 image: 32-bit rows are 16 bytes, 24-bit rows 12 (48 bits of a 2-wide one pad to 8).
const Case kCases[] = {
    {"bottom-up whole image",
     {},
     {0, 0, 4, 4},
     {10, 20, 40, 80},
     Drawn{48, -16, 4, 4, 4, {10, 20, 40, 80}}},
    {"top-down whole image",
     {.height = -4},
     {0, 0, 4, 4},
     {10, 20, 40, 80},
     Drawn{0, 16, 4, 4, 4, {10, 20, 40, 80}}},
    {"24-bit rows",
     {.width = 2, .height = 2, .bit_count = 24},
     {0, 0, 2, 2},
     {0, 0, 2, 2},
     Drawn{8, -8, 2, 2, 3, {0, 0, 2, 2}}},
    {"bottom-up, clipped right and on top",
     {},
     {2, 1, 4, 2},
     {0, 0, 40, 20},
     Drawn{40, -16, 2, 2, 4, {0, 0, 20, 20}}},
    {"bottom-up, source above the image",
     {},
     {0, 2, 4, 4},
     {0, 0, 4, 4},
     Drawn{48, -16, 4, 2, 4, {0, 2, 4, 2}}},
    {"top-down, clipped left and below",
     {.height = -4},
     {-1, 2, 2, 4},
     {100, 100, 20, 40},
     Drawn{32, 16, 1, 2, 4, {110, 100, 10, 20}}},
    {"mirrored destination",
     {},
     {0, 0, 4, 4},
     {40, 0, -40, 40},
     Drawn{48, -16, 4, 4, 4, {40, 0, -40, 40}}},
    {"empty destination", {}, {0, 0, 4, 4}, {0, 0, 0, 4}, std::nullopt},
    {"short header size", {.size = 12}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"two planes", {.planes = 2}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"compressed", {.compression = 1}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"8-bit palette", {.bit_count = 8}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"no width", {.width = 0}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"no height", {.height = 0}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt},
    {"bits shorter than the rows", {}, {0, 0, 4, 4}, {0, 0, 4, 4}, std::nullopt, 1},
    {"source beside the image", {}, {4, 0, 2, 2}, {0, 0, 4, 4}, std::nullopt},
    {"empty source", {}, {0, 0, 0, 4}, {0, 0, 4, 4}, std::nullopt},
};

TEST(ReadDib, HeadersAndClipping) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> info = info_of(c.header);
    const std::int64_t rows = c.header.height < 0 ? -c.header.height : c.header.height;
    // Rows are padded to a multiple of four bytes, computed in 64 bits so width times bit_count
    // cannot wrap; bits then holds exactly stride times rows bytes, 64 for the default image.
    const std::int64_t stride = ((std::int64_t{c.header.width} * c.header.bit_count + 31) / 32) * 4;
    const std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride * rows - c.bits_short_by));
    const auto source = read_dib(c.dest.x, c.dest.y, c.dest.w, c.dest.h, c.src.x, c.src.y, c.src.w,
                                 c.src.h, bits, info);
    ASSERT_EQ(source.has_value(), c.drawn.has_value());
    if (!source) continue;
    const Drawn& want = *c.drawn;
    EXPECT_EQ(source->pixels.top_row - bits.data(), want.top_row_at);
    EXPECT_EQ(source->pixels.row_step, want.row_step);
    EXPECT_EQ(source->pixels.width, want.width);
    EXPECT_EQ(source->pixels.height, want.height);
    EXPECT_EQ(source->pixels.bytes_per_pixel, want.bytes_per_pixel);
    EXPECT_EQ(source->rows, want.height);
    // The destination shrinks by the share of the source that is kept: src {-1, 2, 2, 4} onto
    // {100, 100, 20, 40} drops one of two columns on the left, so x moves by 10 to 110 and w
    // halves to 10.
    EXPECT_DOUBLE_EQ(source->dest.x, want.dest.x);
    EXPECT_DOUBLE_EQ(source->dest.y, want.dest.y);
    EXPECT_DOUBLE_EQ(source->dest.w, want.dest.w);
    EXPECT_DOUBLE_EQ(source->dest.h, want.dest.h);
  }
}

// The bits would cover four rows of 16 bytes; it is the info buffer that is one byte shorter than
// the header it must hold.
TEST(ReadDib, InfoShorterThanItsHeader) {
  const std::vector<std::uint8_t> info(core::bmp::kInfoHeaderSize - 1, 0);
  const std::vector<std::uint8_t> bits(64);
  EXPECT_FALSE(read_dib(0, 0, 4, 4, 0, 0, 4, 4, bits, info));
}

}  // namespace
}  // namespace quorvane::platform
