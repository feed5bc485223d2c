#pragma once
// Documents for the PDF benchmarks, drawn with cairo when a benchmark starts (nothing large is
// committed): A4 pages of body text, and pages that carry a scanned photo as a JPEG image the
// size of the page, as a scanner delivers it.

#include <filesystem>
#include <span>

namespace quorvane::bench {

enum class PageKind { Text, Photo };

// False when cairo could not write the file. The photos are scanned at scan_dpi.
bool write_bench_pdf(const std::filesystem::path& file, std::span<const PageKind> pages,
                     int scan_dpi = 200);

}  // namespace quorvane::bench
