#pragma once
// The pure arithmetic of PDF printing: render size, BMP header, placement, job-name sanitising.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::printing {

// Truncation toward zero; NaN gives 0, values out of range the nearest limit.
std::uint32_t saturate_u32(double value);
std::int32_t saturate_i32(double value);

inline constexpr std::uint32_t kMaxRenderWidth = 10000;
inline constexpr std::uint32_t kMaxRenderHeight = 14000;

struct RenderSize {
  std::uint32_t px_w = 0;
  std::uint32_t px_h = 0;
  bool operator==(const RenderSize&) const = default;
};

// Pixel size of a page of width x height DIPs at the printer's resolution, each side capped.
RenderSize pdf_render_size(std::int32_t dpi_x, std::int32_t dpi_y, float width_dips,
                           float height_dips);

struct BmpHeader {
  std::uint32_t pixel_offset = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: top row first
  bool operator==(const BmpHeader&) const = default;
};

// "BMP zu klein: {} bytes" below 54 bytes, "Ungültiger BMP pixel offset" when the pixel data
// would start at or past the end. Nothing else is checked.
std::expected<BmpHeader, std::string> read_bmp_header(std::span<const std::uint8_t> bmp);

struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t dest_w = 0;
  std::int32_t dest_h = 0;
  bool operator==(const Placement&) const = default;
};

// Whether a page of width x height DIPs lies across the printable area of page_w x page_h
// device pixels: one is landscape and the other portrait. A square page or area never turns.
bool lies_across(float width_dips, float height_dips, std::int32_t dpi_x, std::int32_t dpi_y,
                 std::int32_t page_w, std::int32_t page_h);

// Uniform scale to fit the printable area, centred horizontally, at the top.
Placement place_bitmap(std::int32_t page_w, std::int32_t page_h, std::int32_t image_w,
                       std::int32_t image_h);

// Keeps Unicode letters and digits (Alphabetic, Nd, Nl, No), blanks, '-' and '_'; drops every
// other character and invalid UTF-8; stops after 50 kept characters. May return "".
std::string sanitize_job_name(std::string_view job_name);

}  // namespace quorvane::printing
