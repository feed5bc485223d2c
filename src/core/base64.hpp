#pragma once
// Standard Base64 (RFC 4648 alphabet). Encoding always pads; decoding is strict: padding is
// required, no whitespace, and unused bits of the last symbol must be zero.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::core {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// base64_decode for a text that arrives in pieces: the bytes come out as the text goes in, and
// finish() names the error that base64_decode would name for the whole text. After an error
// the bytes handed out so far are no document.
class Base64Decoder {
 public:
  // The next piece of the text; its bytes are appended to out.
  void feed(std::string_view text, std::string& out);
  // After the last piece: appends the last bytes, or gives the whole text's error.
  [[nodiscard]] std::expected<void, std::string> finish(std::string& out);

 private:
  void decode_quads(const char* quads, std::size_t count, std::string& out);

  // The last characters are held back until the text goes on or ends: the final quad decides
  // length and padding, every quad before it is decoded at once.
  std::array<char, 4> held_{};
  std::size_t held_count_ = 0;
  std::uint64_t offset_ = 0;  // of held_[0] in the whole text
  // The first invalid symbol of the quads before the final one: its offset and byte.
  std::optional<std::pair<std::uint64_t, char>> invalid_;
};

}  // namespace quorvane::core
