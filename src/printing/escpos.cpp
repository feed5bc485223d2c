// The ESC/POS walk and the layout numbers: pure logic, no platform header.

#include "printing/escpos.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "printing/code_pages.hpp"

namespace quorvane::printing {
namespace {

constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kFs = 0x1C;
constexpr std::uint8_t kGs = 0x1D;

// How far a command reaches. `size` is the count of bytes the rule names: the whole command for
// Fixed, the bytes before the data otherwise.
enum class Rule : std::uint8_t {
  Fixed,            // size bytes
  TabStops,         // size bytes, then data up to and with a NUL (ESC D)
  Block16,          // ESC/GS/FS ( fn pL pH, then pL + 256 pH bytes
  Block32,          // GS 8 L p1 p2 p3 p4, then a 32-bit count of bytes
  ColumnImage,      // ESC * m nL nH, then nL + 256 nH columns of 1 or 3 bytes
  RasterImage,      // GS v 0 m xL xH yL yH, then (xL + 256 xH) * (yL + 256 yH) bytes
  DownloadedImage,  // GS * x y, then x * y * 8 bytes
  UserCharacters,   // ESC & y c1 c2, then per character: x and y * x bytes
  StoredImages,     // FS q n, then per image: xL xH yL yH and x * y * 8 bytes
  Barcode,          // GS k m: data up to a NUL (m <= 6) or a count byte and that many bytes
  Cut,              // GS V m, and a feed byte n for the m that take one
};

struct Command {
  std::uint8_t code;
  Rule rule;
  std::uint8_t size;
};

// clang-format off
constexpr Command kEscCommands[] = {
    {0x0C, Rule::Fixed, 2},   // print the page (page mode)
    {' ', Rule::Fixed, 3},    // right-side character spacing
    {'!', Rule::Fixed, 3},    // print mode
    {'$', Rule::Fixed, 4},    // absolute position
    {'%', Rule::Fixed, 3},    // user-defined characters on or off
    {'&', Rule::UserCharacters, 5},
    {'(', Rule::Block16, 5},  // beeper and the other function commands
    {'*', Rule::ColumnImage, 5},
    {'-', Rule::Fixed, 3},    // underline
    {'2', Rule::Fixed, 2},    // default line spacing
    {'3', Rule::Fixed, 3},    // line spacing
    {'<', Rule::Fixed, 2},    // return home
    {'=', Rule::Fixed, 3},    // peripheral device
    {'?', Rule::Fixed, 3},    // cancel a user-defined character
    {'@', Rule::Fixed, 2},    // initialise
    {'D', Rule::TabStops, 2},
    {'E', Rule::Fixed, 3},    // emphasis
    {'G', Rule::Fixed, 3},    // double strike
    {'J', Rule::Fixed, 3},    // print and feed
    {'L', Rule::Fixed, 2},    // page mode
    {'M', Rule::Fixed, 3},    // character font
    {'R', Rule::Fixed, 3},    // international character set
    {'S', Rule::Fixed, 2},    // standard mode
    {'T', Rule::Fixed, 3},    // print direction (page mode)
    {'U', Rule::Fixed, 3},    // unidirectional printing
    {'V', Rule::Fixed, 3},    // 90 degree rotation
    {'W', Rule::Fixed, 10},   // print area (page mode)
    {'\\', Rule::Fixed, 4},   // relative position
    {'a', Rule::Fixed, 3},    // justification
    {'c', Rule::Fixed, 4},    // paper sensors, panel buttons
    {'d', Rule::Fixed, 3},    // print and feed lines
    {'e', Rule::Fixed, 3},    // print and feed back
    {'i', Rule::Fixed, 2},    // full cut
    {'m', Rule::Fixed, 2},    // partial cut
    {'p', Rule::Fixed, 5},    // drawer pulse
    {'r', Rule::Fixed, 3},    // print colour
    {'t', Rule::Fixed, 3},    // character table
    {'u', Rule::Fixed, 3},    // peripheral status
    {'v', Rule::Fixed, 2},    // paper sensor status
    {'{', Rule::Fixed, 3},    // upside down
};

constexpr Command kGsCommands[] = {
    {'!', Rule::Fixed, 3},    // character size
    {'$', Rule::Fixed, 4},    // absolute vertical position (page mode)
    {'(', Rule::Block16, 5},  // graphics, QR codes and the other function commands
    {')', Rule::Block16, 5},
    {'*', Rule::DownloadedImage, 4},
    {'/', Rule::Fixed, 3},    // print the downloaded image
    {'8', Rule::Block32, 7},  // graphics with a long count
    {':', Rule::Fixed, 2},    // macro definition
    {'B', Rule::Fixed, 3},    // white on black
    {'H', Rule::Fixed, 3},    // barcode text position
    {'I', Rule::Fixed, 3},    // printer id
    {'L', Rule::Fixed, 4},    // left margin
    {'P', Rule::Fixed, 4},    // motion units
    {'T', Rule::Fixed, 3},    // start of line (page mode)
    {'V', Rule::Cut, 3},
    {'W', Rule::Fixed, 4},    // print area width
    {'\\', Rule::Fixed, 4},   // relative vertical position (page mode)
    {'^', Rule::Fixed, 5},    // run a macro
    {'a', Rule::Fixed, 3},    // automatic status
    {'b', Rule::Fixed, 3},    // smoothing
    {'c', Rule::Fixed, 2},    // print the counter
    {'f', Rule::Fixed, 3},    // barcode text font
    {'g', Rule::Fixed, 6},    // maintenance counters
    {'h', Rule::Fixed, 3},    // barcode height
    {'k', Rule::Barcode, 3},
    {'r', Rule::Fixed, 3},    // status
    {'v', Rule::RasterImage, 8},
    {'w', Rule::Fixed, 3},    // barcode width
    {'z', Rule::Fixed, 5},    // online recovery wait
};

constexpr Command kFsCommands[] = {
    {'!', Rule::Fixed, 3},    // Kanji print mode
    {'&', Rule::Fixed, 2},    // Kanji mode on
    {'(', Rule::Block16, 5},  // character encoding and the other function commands
    {'-', Rule::Fixed, 3},    // Kanji underline
    {'.', Rule::Fixed, 2},    // Kanji mode off
    {'2', Rule::Fixed, 76},   // a user-defined Kanji character: c1 c2 and 72 bytes
    {'C', Rule::Fixed, 3},    // Kanji code system
    {'S', Rule::Fixed, 4},    // Kanji spacing
    {'W', Rule::Fixed, 3},    // quadruple-size Kanji
    {'p', Rule::Fixed, 4},    // print a stored logo
    {'q', Rule::StoredImages, 3},
};
// clang-format on

// Commands not in the table take one parameter byte.
constexpr Command kOneParameter{0, Rule::Fixed, 3};

using CommandTable = std::array<Command, 256>;

template <std::size_t N>
constexpr CommandTable make_table(const Command (&commands)[N]) {
  CommandTable table{};
  table.fill(kOneParameter);
  for (const Command& c : commands) table[c.code] = c;
  return table;
}

constexpr CommandTable kEscTable = make_table(kEscCommands);
constexpr CommandTable kGsTable = make_table(kGsCommands);
constexpr CommandTable kFsTable = make_table(kFsCommands);

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Position after the first NUL at or after from; n when there is none.
std::size_t after_nul(std::span<const std::uint8_t> d, std::size_t from) {
  for (std::size_t k = from; k < d.size(); ++k) {
    if (d[k] == 0x00) return k + 1;
  }
  return d.size();
}

std::uint64_t le16(std::span<const std::uint8_t> d, std::size_t at) {
  return d[at] + 256 * std::uint64_t{d[at + 1]};
}

// The next position after the command at i, whose second byte is known to exist. A command
// whose count bytes lie beyond the data ends the walk, as does one whose data does.
std::size_t command_end(std::span<const std::uint8_t> d, std::size_t i, const Command& c) {
  const std::size_t n = d.size();
  // The bytes that must be there to know the length: a command cut short ends the data.
  const auto has = [&](std::size_t count) { return i + count <= n; };
  const auto clamp = [&](std::uint64_t end) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(end, n));
  };
  switch (c.rule) {
    case Rule::Fixed:
      if (c.size > 2 && !has(3)) return n;  // the first parameter decides nothing: end
      return clamp(i + c.size);
    case Rule::TabStops:
      return has(3) ? after_nul(d, i + 2) : n;
    case Rule::Block16:
      return has(5) ? clamp(i + 5 + le16(d, i + 3)) : n;
    case Rule::Block32: {
      if (!has(7)) return n;
      const std::uint64_t count = le16(d, i + 3) + 65536 * le16(d, i + 5);
      return clamp(i + 7 + count);
    }
    case Rule::ColumnImage: {
      if (!has(5)) return n;
      const std::uint8_t m = d[i + 2];
      const std::uint64_t per_column = (m == 32 || m == 33) ? 3 : 1;
      return clamp(i + 5 + per_column * le16(d, i + 3));
    }
    case Rule::RasterImage:
      // GS v followed by anything but 0 is no image: one parameter byte.
      if (has(3) && d[i + 2] != '0') return i + 3;
      return has(8) ? clamp(i + 8 + le16(d, i + 4) * le16(d, i + 6)) : n;
    case Rule::DownloadedImage:
      return has(4) ? clamp(i + 4 + std::uint64_t{d[i + 2]} * d[i + 3] * 8) : n;
    case Rule::UserCharacters: {
      if (!has(5)) return n;
      const std::uint64_t y = d[i + 2];
      std::uint64_t at = i + 5;
      for (unsigned code = d[i + 3]; code <= d[i + 4] && at < n; ++code) at += 1 + y * d[at];
      return clamp(at);
    }
    case Rule::StoredImages: {
      if (!has(3)) return n;
      std::uint64_t at = i + 3;
      for (unsigned image = 0; image < d[i + 2]; ++image) {
        if (at + 4 > n) return n;
        at += 4 + le16(d, at) * le16(d, at + 2) * 8;
      }
      return clamp(at);
    }
    case Rule::Barcode:
      if (!has(3)) return n;
      if (d[i + 2] <= 6) return has(4) ? after_nul(d, i + 3) : n;
      return has(4) ? clamp(i + 4 + std::uint64_t{d[i + 3]}) : n;
    case Rule::Cut: {
      if (!has(3)) return n;
      const std::uint8_t m = d[i + 2];
      const bool feeds = m == 'A' || m == 'B' || m == 'a' || m == 'b' || m == 'g' || m == 'h';
      return clamp(i + (feeds ? 4 : 3));
    }
  }
  return n;
}

bool valid_three_byte(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  if (!is_continuation(b1) || !is_continuation(b2)) return false;
  if (b0 == 0xE0 && b1 < 0xA0) return false;  // overlong
  if (b0 == 0xED && b1 > 0x9F) return false;  // UTF-16 surrogates
  return true;
}

bool valid_four_byte(std::span<const std::uint8_t> d, std::size_t i) {
  const std::uint8_t b0 = d[i];
  if (b0 < 0xF0 || b0 > 0xF4 || i + 3 >= d.size()) return false;
  if (!is_continuation(d[i + 1]) || !is_continuation(d[i + 2]) || !is_continuation(d[i + 3]))
    return false;
  if (b0 == 0xF0 && d[i + 1] < 0x90) return false;  // overlong
  if (b0 == 0xF4 && d[i + 1] > 0x8F) return false;  // beyond U+10FFFF
  return true;
}

// The bytes of a valid UTF-8 sequence at i (2 to 4), or 0 when the byte starts none.
std::size_t utf8_length(std::span<const std::uint8_t> d, std::size_t i) {
  const std::uint8_t b = d[i];
  const std::size_t n = d.size();
  if (b >= 0xC2 && b <= 0xDF) return i + 1 < n && is_continuation(d[i + 1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) return i + 2 < n && valid_three_byte(b, d[i + 1], d[i + 2]) ? 3 : 0;
  return valid_four_byte(d, i) ? 4 : 0;
}

void append_utf8(EscposLines& lines, char16_t c) {
  char out[3];
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    lines.append({out, 2});
  } else {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    lines.append({out, 3});
  }
}

// What the commands so far say about reading the bytes 0x80 to 0xFF.
struct Encoding {
  const CodePage* table = nullptr;  // chosen by ESC t; nullptr: read as UTF-8
  bool utf8 = false;                // FS ( C chose UTF-8 over the table

  const CodePage* single_byte() const { return utf8 ? nullptr : table; }
};

// Applies what a complete command at i (ending at end) says about the encoding.
void note_encoding(std::span<const std::uint8_t> d, std::size_t i, std::size_t end,
                   Encoding& encoding) {
  const std::uint8_t prefix = d[i];
  const std::uint8_t code = d[i + 1];
  if (prefix == kEsc && code == '@') {
    encoding = {};
  } else if (prefix == kEsc && code == 't' && end == i + 3) {
    encoding.table = code_page(d[i + 2]);
  } else if (prefix == kFs && code == '(' && end == i + 7 && d[i + 2] == 'C' && d[i + 5] == 48) {
    // FS ( C pL pH 48 m: m 1 or '1' one byte per character, 2 or '2' UTF-8.
    const std::uint8_t m = d[i + 6];
    if (m == 1 || m == '1') encoding.utf8 = false;
    if (m == 2 || m == '2') encoding.utf8 = true;
  }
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
  Encoding encoding;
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
    } else if (b == kEsc || b == kGs || b == kFs) {
      if (i + 1 >= n) break;
      const CommandTable& table = b == kEsc ? kEscTable : b == kGs ? kGsTable : kFsTable;
      const std::size_t end = command_end(data, i, table[data[i + 1]]);
      note_encoding(data, i, end, encoding);
      i = end;
    } else if (b >= 0x20 && b <= 0x7E) {
      // Text comes in runs; take the whole run at once.
      std::size_t end = i + 1;
      while (end < n && data[end] >= 0x20 && data[end] <= 0x7E) ++end;
      text(i, end - i);
      i = end;
    } else if (b < 0x80) {
      i += 1;
    } else if (const CodePage* table = encoding.single_byte()) {
      if (const char16_t c = table->upper[b - 0x80]) append_utf8(lines, c);
      i += 1;
    } else if (const std::size_t length = utf8_length(data, i)) {
      // Characters beyond the first plane have no glyph in the receipt font.
      if (length < 4) text(i, length);
      i += length;
    } else {
      // Not the start of a character: the bytes after it are read on their own.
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
  return escpos_layout(dpi_y, page_h, static_cast<std::int32_t>(std::int64_t{dpi_y} * 10 / 72));
}

EscposLayout escpos_layout(std::int32_t dpi_y, std::int32_t page_h, std::int32_t char_h) {
  EscposLayout layout;
  layout.char_h = std::max(char_h, 1);
  layout.line_h = std::max(static_cast<std::int32_t>(std::int64_t{layout.char_h} * 13 / 10), 1);
  layout.margin = static_cast<std::int32_t>(std::int64_t{dpi_y} * 15 / 72);
  const std::int64_t per_page =
      (std::int64_t{page_h} - 2 * std::int64_t{layout.margin}) / layout.line_h;
  layout.lines_per_page = per_page < 2 ? 1 : static_cast<std::int32_t>(per_page);
  return layout;
}

std::string_view widest_escpos_line(const EscposLines& lines) {
  std::string_view widest;
  std::size_t most = 0;
  for (const std::string_view line : lines) {
    // Only lines with more bytes can have more characters.
    if (line.size() <= most) continue;
    const auto characters =
        static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
          return !is_continuation(static_cast<std::uint8_t>(c));
        }));
    if (characters > most) {
      most = characters;
      widest = line;
    }
  }
  return widest;
}

std::int32_t fitted_escpos_char_height(std::int32_t dpi_y, std::int32_t char_h, std::int32_t width,
                                       std::int32_t room) {
  if (width <= 0 || room <= 0 || width <= room) return char_h;
  const auto floor = static_cast<std::int32_t>(std::int64_t{dpi_y} * 6 / 72);
  const auto fitted = static_cast<std::int32_t>(std::int64_t{char_h} * room / width);
  return std::min(char_h, std::max({fitted, floor, 1}));
}

}  // namespace quorvane::printing
