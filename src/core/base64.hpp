#pragma once
// Standard Base64 (RFC 4648 alphabet). Encoding always pads; decoding is strict: padding is
// required, no whitespace, and unused bits of the last symbol must be zero.

#include <expected>
#include <string>
#include <string_view>

namespace quorvane::core {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quorvane::core
