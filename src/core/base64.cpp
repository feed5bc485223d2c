#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace quorvane::core {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(std::uint64_t offset, char c) {
  return fmt::format("Invalid symbol {}, offset {}.",
                     static_cast<unsigned>(static_cast<unsigned char>(c)), offset);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kPad;
    out += kPad;
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kPad;
  }
  return out;
}

// Order of the checks: a stray byte at the very end of an input whose length leaves one byte
// over (typically a trailing line break) is named first; then every quad but the last is decoded
// in order, where any byte outside the alphabet, '=' included, is an invalid symbol; the last
// (possibly short) quad then decides length, padding and the unused bits of its last symbol.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  Base64Decoder decoder;
  decoder.feed(text, out);
  if (auto done = decoder.finish(out); !done) return std::unexpected(std::move(done.error()));
  return out;
}

void Base64Decoder::decode_quads(const char* quads, std::size_t count, std::string& out) {
  if (invalid_) return;
  const std::size_t start = out.size();
  out.resize(start + count * 3);
  char* to = out.data() + start;
  for (std::size_t q = 0; q < count; ++q) {
    const char* in = quads + q * 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = value_of(in[k]);
      if (v == kInvalid) {
        invalid_.emplace(offset_ + q * 4 + k, in[k]);
        out.resize(start + q * 3);
        return;
      }
      n = n << 6 | v;
    }
    *to++ = static_cast<char>(n >> 16 & 0xFF);
    *to++ = static_cast<char>(n >> 8 & 0xFF);
    *to++ = static_cast<char>(n & 0xFF);
  }
}

void Base64Decoder::feed(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (held_count_ == 4) {
      // More text follows, so the held quad is not the final one.
      decode_quads(held_.data(), 1, out);
      offset_ += 4;
      held_count_ = 0;
    }
    if (held_count_ == 0) {
      const std::size_t quads = (text.size() - i - 1) / 4;
      decode_quads(text.data() + i, quads, out);
      i += quads * 4;
      offset_ += quads * 4;
    }
    held_[held_count_++] = text[i++];
  }
}

std::expected<void, std::string> Base64Decoder::finish(std::string& out) {
  const std::uint64_t size = offset_ + held_count_;
  if (size % 4 == 1) {
    const char last = held_[held_count_ - 1];
    if (last != kPad && value_of(last) == kInvalid)
      return std::unexpected(invalid_symbol(size - 1, last));
  }
  if (invalid_) return std::unexpected(invalid_symbol(invalid_->first, invalid_->second));

  // The held characters are the final quad: all four of them when the length is a multiple of
  // four, else the one to three left over.
  const std::uint64_t body = offset_;
  std::array<std::uint8_t, 4> morsels{};
  std::size_t morsel_count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  char last_symbol = 0;
  for (std::size_t k = 0; k < held_count_; ++k) {
    const char c = held_[k];
    if (c == kPad) {
      // Padding may only stand in the last two places of a quad.
      if (k < 2) return std::unexpected(invalid_symbol(body + k, c));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(invalid_symbol(body + first_padding, kPad));
    const std::uint8_t v = value_of(c);
    if (v == kInvalid) return std::unexpected(invalid_symbol(body + k, c));
    last_symbol = c;
    morsels[morsel_count++] = v;
  }
  if (size != 0 && morsel_count < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + morsel_count));
  }
  if ((padding + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t byte_count = morsel_count * 6 / 8;
  const std::uint32_t n =
      static_cast<std::uint32_t>(morsels[0]) << 26 | static_cast<std::uint32_t>(morsels[1]) << 20 |
      static_cast<std::uint32_t>(morsels[2]) << 14 | static_cast<std::uint32_t>(morsels[3]) << 8;
  const std::uint32_t unused = byte_count == 0 ? ~0u : ~0u >> (byte_count * 8);
  if ((n & unused) != 0) {
    return std::unexpected(fmt::format(
        "Invalid last symbol {}, offset {}.",
        static_cast<unsigned>(static_cast<unsigned char>(last_symbol)), body + morsel_count - 1));
  }
  for (std::size_t b = 0; b < byte_count; ++b) out += static_cast<char>(n >> (24 - 8 * b) & 0xFF);
  return {};
}

}  // namespace quorvane::core
