/*
 * Checks, repairs and decodes UTF-8 through one scanner, sequence_at, which measures each sequence
 * and judges it. The prefix length, validation, lossy repair and decoding all step through text
 * with it, so they agree on what is ill-formed.
 */
#include "core/utf8.hpp"

namespace quorvane::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence at text[i]: how many bytes it spans and whether it is well-formed. An
// ill-formed one spans its maximal subpart (at least one byte).
struct Sequence {
  std::size_t length;
  bool valid;
};

// Only the second byte has a narrowed range; e.g. E0 80 fails against low A0 and spans one invalid
// byte.
Sequence sequence_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t n = 1;
  // A sequence cut off by the end of text stops short of its length and is invalid.
  while (n < length && i + n < text.size()) {
    const auto c = static_cast<unsigned char>(text[i + n]);
    const bool ok = n == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
    if (!ok) break;
    ++n;
  }
  // E.g. E2 82 followed by 'A' gives {2, false}: both bytes become one U+FFFD in utf8_lossy.
  return {n, n == length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence s = sequence_at(text, i);
    // The index where the first ill-formed sequence begins.
    if (!s.valid) return i;
    i += s.length;
  }
  return text.size();
}

std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const Sequence s = sequence_at(text, 0);
  if (!s.valid) return std::nullopt;
  // Indexed by sequence length: the payload bits kept from the lead byte.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // E.g. C3 A9: (C3 & 1F) = 3, then 3 << 6 | 29 = 0xE9.
  auto c = static_cast<char32_t>(static_cast<unsigned char>(text[0]) & kLeadBits[s.length]);
  for (std::size_t k = 1; k < s.length; ++k) {
    c = c << 6 | (static_cast<unsigned char>(text[k]) & 0x3F);
  }
  return Utf8Char{c, s.length};
}

// The value is not checked; the caller guarantees a scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Valid sequences are copied unchanged, so valid input comes back as it was.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Sequence s = sequence_at(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.length));
    } else {
      out += kReplacement;
    }
    i += s.length;
  }
  return out;
}

}  // namespace quorvane::core
