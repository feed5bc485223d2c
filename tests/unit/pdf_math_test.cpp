/*
 * Table tests for the arithmetic that PDF printing relies on: the pixel size a page is rendered at
 * for a printer's resolution, double-to-integer saturation, fitting a bitmap into the printable
 * area, reading the BMP header fields the print path uses, and turning a document name into a job
 * name. Each row gives inputs and the exact expected result, and SCOPED_TRACE labels a failure
 * with its row, so a new edge case is one more row.
 */
#include "printing/pdf_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::printing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct SizeCase {
  std::int32_t dpi_x, dpi_y;
  float width, height;
  RenderSize size;
};

// Page sizes are in DIPs (1/96 inch), so 816 x 1056 at 600 dpi is 816*600/96 = 5100 by 6600. Width
// is capped at 10000 and height at 14000 independently: at 1200 dpi 10200 becomes 10000 while
// 13200 stays. At 203 dpi 1725.5 truncates to 1725. A negative, zero or NaN side, or a zero or
// negative dpi, gives 0 on that axis; infinity gives the cap.
constexpr SizeCase kSizeCases[] = {
    {600, 600, 816, 1056, {5100, 6600}},
    {1200, 1200, 816, 1056, {10000, 13200}},  // width capped, height not
    {2400, 2400, 816, 1056, {10000, 14000}},  // each cap on its own
    {203, 203, 816, 1056, {1725, 2233}},      // truncated
    {300, 600, 96, 96, {300, 600}},
    {300, 300, 816, -1056, {2550, 0}},
    {300, 300, 0, 1056, {0, 3300}},
    {300, 300, kNaN, 1056, {0, 3300}},
    {300, 300, kInf, 1056, {10000, 3300}},
    {0, 300, 816, 1056, {0, 3300}},
    {-300, 300, 816, 1056, {0, 3300}},
};

TEST(PdfRenderSize, Table) {
  for (const auto& c : kSizeCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.dpi_x << "x" << c.dpi_y << " dpi, " << c.width << "x" << c.height);
    EXPECT_EQ(pdf_render_size(c.dpi_x, c.dpi_y, c.width, c.height), c.size);
  }
}

// Truncates toward zero (1.9 to 1, -1.9 to -1), maps NaN to 0 and clamps out-of-range values to
// the target type's limits rather than wrapping.
TEST(Saturate, TruncatesAndClamps) {
  EXPECT_EQ(saturate_u32(1.9), 1u);
  EXPECT_EQ(saturate_u32(-0.5), 0u);
  EXPECT_EQ(saturate_u32(std::nan("")), 0u);
  EXPECT_EQ(saturate_u32(1e12), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturate_i32(-1.9), -1);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
}

struct PlacementCase {
  std::string_view name;
  std::int32_t page_w, page_h, w, h;
  Placement placement;
};

// The bitmap is scaled to fit with its aspect ratio kept, placed at the top and centred across.
// For 2400x3600 on 4800x6000 the scale is 6000/3600, so it is 4000 wide at x = (4800-4000)/2 =
// 400. For 5100x6600 on 4800x6360 the scale is 4800/5100, so 6211 high after truncation. A
// negative height is placed like its absolute value.
constexpr PlacementCase kPlacementCases[] = {
    {"height decides", 4800, 6000, 2400, 3600, {400, 0, 4000, 6000}},
    {"width decides", 4800, 6360, 5100, 6600, {0, 0, 4800, 6211}},
    {"top row first like bottom row first", 4800, 6000, 2400, -3600, {400, 0, 4000, 6000}},
    {"small image enlarged", 4800, 6000, 100, 100, {0, 0, 4800, 4800}},
    {"zero width: height decides", 4800, 6000, 0, 3600, {2400, 0, 0, 6000}},
    {"zero height: width decides", 4800, 6000, 2400, 0, {0, 0, 4800, 0}},
    {"zero image", 4800, 6000, 0, 0, {2400, 0, 0, 0}},
    {"zero page", 0, 0, 0, 0, {0, 0, 0, 0}},
};

TEST(PlaceBitmap, Table) {
  for (const auto& c : kPlacementCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_bitmap(c.page_w, c.page_h, c.w, c.h), c.placement);
  }
}

// Zeroed buffer with the pixel offset, width and height written little-endian at bytes 10, 18 and
// 22; below 26 bytes nothing is written, so too-small streams can be built.
std::vector<std::uint8_t> bmp_bytes(std::size_t size, std::uint32_t offset, std::int32_t w,
                                    std::int32_t h) {
  std::vector<std::uint8_t> b(size, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  if (size >= 26) {
    put(10, offset);
    put(18, static_cast<std::uint32_t>(w));
    put(22, static_cast<std::uint32_t>(h));
  }
  return b;
}

TEST(ReadBmpHeader, Table) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> bmp;
    std::expected<BmpHeader, std::string> header;
  };
  // 40 bytes is refused and 54 is read; the pixel offset must lie before the end of the data, and
  // only that upper bound is checked, so 0 passes.
  const Case cases[] = {
      {"40 bytes", bmp_bytes(40, 0, 0, 0), std::unexpected("BMP zu klein: 40 bytes")},
      {"empty", {}, std::unexpected("BMP zu klein: 0 bytes")},
      {"offset equal to length", bmp_bytes(54, 54, 1, 1),
       std::unexpected("Ungültiger BMP pixel offset")},
      {"offset far outside", bmp_bytes(60, 0xFFFFFFFF, 1, 1),
       std::unexpected("Ungültiger BMP pixel offset")},
      {"minimal", bmp_bytes(58, 54, 1, 1), BmpHeader{54, 1, 1}},
      {"top row first", bmp_bytes(70, 54, 2, -2), BmpHeader{54, 2, -2}},
      {"offset inside the header is not checked", bmp_bytes(54, 0, 3, 4), BmpHeader{0, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_bmp_header(c.bmp), c.header);
  }
}

TEST(SanitizeJobName, Table) {
  const std::string letters80(80, 'a');
  std::string umlauts60;
  std::string umlauts50;
  for (int k = 0; k < 60; ++k) umlauts60 += "\xc3\xbc";
  for (int k = 0; k < 50; ++k) umlauts50 += "\xc3\xbc";
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  };
  // Kept: letters including Other_Alphabetic marks, numbers of any category, hyphen, low line and
  // plain space. Dropped: other punctuation and white space, other combining marks, emoji and
  // invalid UTF-8. The result is cut to 50 code points, not bytes.
  const Case cases[] = {
      {"invoice", "Rechnung 2024/001: M\xc3\xbcller.pdf", "Rechnung 2024001 M\xc3\xbcllerpdf"},
      {"dots", "Lieferschein 12.03.", "Lieferschein 1203"},
      {"punctuation only", "###", ""},
      {"empty", "", ""},
      {"80 letters keep 50", letters80, letters80.substr(0, 50)},
      {"50 characters, not bytes", umlauts60, umlauts50},
      {"hyphen, low line, blank", "a-b_c d", "a-b_c d"},
      {"other white space",
       "a\tb\nc\xc2\xa0"
       "d",
       "abcd"},
      {"other scripts", "\xe6\x97\xa5\xe6\x9c\xac \xd0\x96", "\xe6\x97\xa5\xe6\x9c\xac \xd0\x96"},
      {"superscript digit (No) and roman numeral (Nl)", "m\xc2\xb2 \xe2\x85\xab",
       "m\xc2\xb2 \xe2\x85\xab"},
      {"combining acute is no letter", "e\xcc\x81", "e"},
      {"Other_Alphabetic mark is a letter", "a\xcd\x85", "a\xcd\x85"},
      {"emoji dropped",
       "A\xf0\x9f\x98\x80"
       "B",
       "AB"},
      {"invalid UTF-8 dropped",
       "A\xff\xc3"
       "B\xed\xa0\x80"
       "C",
       "ABC"},
      {"dots and slashes only", "../..//", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_job_name(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvane::printing
