/*
 * Device-free arithmetic for PDF printing: doubles are clamped into integer ranges by the saturate
 * helpers, which pdf_render_size and place_bitmap build on, BMP header fields are read at fixed
 * offsets, and job names are filtered one UTF-8 character at a time.
 */
#include "printing/pdf_math.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/bmp.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace quorvane::printing {
namespace {

bool keeps_in_job_name(char32_t c) {
  return c == U' ' || c == U'-' || c == U'_' || core::is_alphanumeric(c);
}

constexpr std::size_t kMaxJobNameChars = 50;

}  // namespace

std::uint32_t saturate_u32(double value) {
  // value <= 0 also covers negatives, so -3.7 gives 0 rather than wrapping; NaN fails every
  // comparison, hence its own test first.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

RenderSize pdf_render_size(std::int32_t dpi_x, std::int32_t dpi_y, float width_dips,
                           float height_dips) {
  // DIPs are 1/96 inch: an A4 page 794 DIPs wide at 600 dpi gives 600 * 794 / 96 = 4962.5,
  // truncated to 4962 pixels.
  const double w = static_cast<double>(dpi_x) * (double{width_dips} / 96.0);
  const double h = static_cast<double>(dpi_y) * (double{height_dips} / 96.0);
  return {std::min(kMaxRenderWidth, saturate_u32(w)), std::min(kMaxRenderHeight, saturate_u32(h))};
}

std::expected<BmpHeader, std::string> read_bmp_header(std::span<const std::uint8_t> bmp) {
  if (bmp.size() < core::bmp::kMinFileSize) {
    return std::unexpected(fmt::format("BMP zu klein: {} bytes", bmp.size()));
  }
  BmpHeader header;
  constexpr std::size_t kInfo = core::bmp::kFileHeaderSize;
  header.pixel_offset = core::bmp::read_u32(bmp, core::bmp::kPixelOffsetAt);
  header.width = static_cast<std::int32_t>(core::bmp::read_u32(bmp, kInfo + core::bmp::kWidthAt));
  header.height = static_cast<std::int32_t>(core::bmp::read_u32(bmp, kInfo + core::bmp::kHeightAt));
  // Only the pixel offset is checked against the buffer; width and height are taken as read,
  // height keeping its sign.
  if (header.pixel_offset >= bmp.size()) {
    return std::unexpected(std::string("Ungültiger BMP pixel offset"));
  }
  return header;
}

bool lies_across(float width_dips, float height_dips, std::int32_t dpi_x, std::int32_t dpi_y,
                 std::int32_t page_w, std::int32_t page_h) {
  if (dpi_x <= 0 || dpi_y <= 0 || page_w <= 0 || page_h <= 0) return false;
  // Compared in inches: a queue's resolution may differ across and down.
  const double area_w = static_cast<double>(page_w) / dpi_x;
  const double area_h = static_cast<double>(page_h) / dpi_y;
  const double w = width_dips;
  const double h = height_dips;
  if (!(w > 0 && h > 0) || w == h || area_w == area_h) return false;
  return (w > h) != (area_w > area_h);
}

Placement place_bitmap(std::int32_t page_w, std::int32_t page_h, std::int32_t image_w,
                       std::int32_t image_h) {
  const double abs_h = std::fabs(static_cast<double>(image_h));
  const double by_w = static_cast<double>(page_w) / static_cast<double>(image_w);
  const double by_h = static_cast<double>(page_h) / abs_h;
  double scale;
  // Dividing by a zero image side gives infinity, which min passes over, or NaN for 0/0, which
  // these branches skip so the other ratio alone sets the scale.
  if (std::isnan(by_w)) {
    scale = by_h;
  } else if (std::isnan(by_h)) {
    scale = by_w;
  } else {
    scale = std::min(by_w, by_h);
  }
  Placement p;
  p.dest_w = saturate_i32(static_cast<double>(image_w) * scale);
  p.dest_h = saturate_i32(scale * abs_h);
  // Example: page 4800x6000, image 2400x4000 gives by_w 2.0, by_h 1.5, scale 1.5, dest 3600x6000,
  // x = (4800 - 3600) / 2 = 600; the subtraction is done in 64 bits.
  p.x = static_cast<std::int32_t>((std::int64_t{page_w} - p.dest_w) / 2);
  p.y = 0;
  return p;
}

std::string sanitize_job_name(std::string_view job_name) {
  std::string kept;
  std::size_t count = 0;
  while (!job_name.empty() && count < kMaxJobNameChars) {
    const auto decoded = core::decode_utf8(job_name);
    // Invalid UTF-8 is skipped one byte at a time, so a valid character right after a stray byte
    // is still kept.
    if (!decoded) {
      job_name.remove_prefix(1);
      continue;
    }
    if (keeps_in_job_name(decoded->code_point)) {
      // The kept text is the input's own UTF-8 bytes; count counts characters, not bytes.
      kept.append(job_name.substr(0, decoded->length));
      ++count;
    }
    job_name.remove_prefix(decoded->length);
  }
  return kept;
}

}  // namespace quorvane::printing
