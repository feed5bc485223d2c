#pragma once
// PNG pictures as plain pixels, so that no image library type leaves src/shell.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quorvane::shell {

// 8 bits per channel, R G B A, straight (not premultiplied) alpha, rows top to bottom with no
// padding: rgba.size() == width * height * 4.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Any PNG (grey, palette, RGB, 16-bit, interlaced) comes out as RGBA; a picture without alpha
// gets alpha 255. Error: "invalid PNG image: <reason>". Any thread; needs no display.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace quorvane::shell
