// The ESC/POS walk and the layout numbers: pure logic, no platform header.

#include "printing/escpos.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvane::printing {
namespace {

constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kGs = 0x1D;

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Position after the first NUL at or after from; n when there is none.
std::size_t after_nul(std::span<const std::uint8_t> d, std::size_t from) {
  for (std::size_t k = from; k < d.size(); ++k) {
    if (d[k] == 0x00) return k + 1;
  }
  return d.size();
}

// Next position after the ESC command at i (i + 1 < n is known).
std::size_t skip_esc(std::span<const std::uint8_t> d, std::size_t i) {
  const std::size_t n = d.size();
  switch (d[i + 1]) {
    case '@':
      return i + 2;
    case 'p':
      return std::min(i + 5, n);
    case 'D':
      return i + 2 >= n ? n : after_nul(d, i + 2);
    default:
      return i + 2 < n ? i + 3 : n;
  }
}

// Next position after the GS command at i (i + 1 < n is known).
std::size_t skip_gs(std::span<const std::uint8_t> d, std::size_t i) {
  const std::size_t n = d.size();
  const std::uint8_t c = d[i + 1];
  if (c == '(' || c == ')') {
    if (i + 4 >= n) return n;
    return std::min(i + 5 + d[i + 3] + 256 * std::size_t{d[i + 4]}, n);
  }
  if (c == 'k') {
    if (i + 2 >= n) return n;
    if (d[i + 2] <= 6) return i + 3 >= n ? n : after_nul(d, i + 3);
    if (i + 3 >= n) return n;
    return std::min(i + 4 + d[i + 3], n);
  }
  return i + 2 < n ? i + 3 : n;
}

bool valid_three_byte(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  if (!is_continuation(b1) || !is_continuation(b2)) return false;
  if (b0 == 0xE0 && b1 < 0xA0) return false;  // overlong
  if (b0 == 0xED && b1 > 0x9F) return false;  // UTF-16 surrogates
  return true;
}

}  // namespace

EscposLines::EscposLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    append(line);
    end_line();
  }
}

EscposLines::EscposLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    append(line);
    end_line();
  }
}

void EscposLines::drop_trailing_empty_lines() {
  while (!ends_.empty() && (*this)[ends_.size() - 1].empty()) ends_.pop_back();
}

bool operator==(const EscposLines& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

EscposLines parse_escpos_lines(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  EscposLines lines;
  const auto text = [&](std::size_t at, std::size_t count) {
    lines.append(std::string_view(reinterpret_cast<const char*>(&data[at]), count));
  };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = data[i];
    if (b == kLf) {
      lines.end_line();
      i += 1;
    } else if (b == kCr) {
      i += 1;
    } else if (b == kEsc) {
      i = i + 1 >= n ? n : skip_esc(data, i);
    } else if (b == kGs) {
      i = i + 1 >= n ? n : skip_gs(data, i);
    } else if (b >= 0x20 && b <= 0x7E) {
      // Text comes in runs; take the whole run at once.
      std::size_t end = i + 1;
      while (end < n && data[end] >= 0x20 && data[end] <= 0x7E) ++end;
      text(i, end - i);
      i = end;
    } else if (b >= 0xC0 && b <= 0xDF) {
      if (i + 1 < n && is_continuation(data[i + 1])) {
        if (b >= 0xC2) text(i, 2);
        i += 2;
      } else {
        i += 1;
      }
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n) {
      if (valid_three_byte(b, data[i + 1], data[i + 2])) text(i, 3);
      i += 3;
    } else {
      i += 1;
    }
  }
  if (lines.has_open_line()) lines.end_line();
  lines.drop_trailing_empty_lines();
  return lines;
}

std::optional<EscposLayout> escpos_layout(std::int32_t dpi_y, std::int32_t page_h) {
  if (dpi_y < kMinEscposDpi) return std::nullopt;
  // 64-bit intermediates: the products overflow 32 bits for absurd resolutions.
  const std::int64_t dpi = dpi_y;
  EscposLayout layout;
  layout.char_h = static_cast<std::int32_t>(dpi * 10 / 72);
  layout.line_h = static_cast<std::int32_t>(std::int64_t{layout.char_h} * 13 / 10);
  layout.margin = static_cast<std::int32_t>(dpi * 15 / 72);
  const std::int64_t per_page =
      (std::int64_t{page_h} - 2 * std::int64_t{layout.margin}) / layout.line_h;
  layout.lines_per_page = per_page < 2 ? 1 : static_cast<std::int32_t>(per_page);
  return layout;
}

}  // namespace quorvane::printing
