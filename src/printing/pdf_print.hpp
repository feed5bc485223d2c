#pragma once
// PDF documents that arrive as bytes: written to a temporary file of their own, loaded by the
// PDF renderer, each page rendered into a BMP image and stretched onto the printer page. The
// size, BMP header and placement arithmetic and the job-name sanitising are pure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "printing/printing.hpp"

namespace quorvane::platform {
class DeviceContext;
class PdfDocument;
}  // namespace quorvane::platform

namespace quorvane::printing {

// Writes the bytes to "<sanitized job name or print>.pdf" in a fresh folder of its own inside
// backends.temp_folder, loads it, renders every page onto the printer's device context. Every
// attempt that got as far as creating the file schedules its removal (file and folder) after
// backends.temp_file_removal_delay, whatever the outcome.
[[nodiscard]] PrintResult print_pdf(const Backends& backends, std::string_view printer_name,
                                    std::string_view job_name, std::span<const std::uint8_t> data);

// Keeps Unicode letters and digits (Alphabetic, Nd, Nl, No), blanks, '-' and '_'; drops every
// other character and invalid UTF-8; stops after 50 kept characters. May return "".
std::string sanitize_job_name(std::string_view job_name);

// Returns at once. A detached thread waits delay, then deletes the file and the folder holding
// it (when that folder is empty); failures are ignored. When no thread can be started the
// deletion happens at once.
void schedule_temp_file_removal(std::filesystem::path path, std::chrono::milliseconds delay);

// One document of all pages on an open device context; the caller owns and destroys it. An
// error on any page ends the document (the pages completed before it stay in the job).
[[nodiscard]] PrintResult render_pdf_pages(platform::PdfDocument& document,
                                           std::uint32_t page_count, platform::DeviceContext& dc,
                                           std::string_view job_name);

// --- pure arithmetic ---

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

// Uniform scale to fit the printable area, centred horizontally, at the top.
Placement place_bitmap(std::int32_t page_w, std::int32_t page_h, std::int32_t image_w,
                       std::int32_t image_h);

}  // namespace quorvane::printing
