/*
 * Tests decode_png against PNG fixture files read from disk. A parameterised suite decodes each
 * good fixture and compares the width, the height and the whole row-major RGBA byte vector, four
 * bytes per pixel. A second test feeds inputs that are not a complete PNG, some cut from a good
 * fixture and some taken from other files. Each of them must be refused with an error text that
 * starts with a common prefix.
 */
#include "shell/png.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvane::shell {
namespace {

// Reads the whole fixture as bytes. If the file is missing the stream fails and the vector comes
// back empty, which is why the tests check for an empty result before decoding.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_FIXTURES_DIR) + "/png/" + name, std::ios::binary);
  // istreambuf_iterator copies raw bytes and skips no whitespace, so binary data arrives
  // unchanged.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DecodeCase {
  const char* file;
  int width;
  int height;
  // Expected output, four bytes per pixel in row-major order, so its size is width * height * 4;
  // for example 2 x 2 gives 16 bytes.
  std::vector<std::uint8_t> rgba;
};

class DecodePng : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePng, GivesRowMajorRgbaPixels) {
  const DecodeCase& c = GetParam();
  const auto png = fixture(c.file);
  ASSERT_FALSE(png.empty()) << c.file;
  auto image = decode_png(png);
  // The result is expected-like: on failure its error text is streamed into the assertion message.
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  EXPECT_EQ(image->rgba, c.rgba);
}

// The 16-bit fixture must still come back with one byte per channel, so its two pixels give eight
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Pictures, DecodePng,
    ::testing::Values(
        // Straight alpha kept as stored, a fully transparent pixel keeps its colour.
        DecodeCase{
            "rgba_2x2.png", 2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 16, 32, 48, 64}},
        // Three channels: rows padded to four bytes in memory, alpha added as 255.
        DecodeCase{"rgb_3x2.png", 3, 2, {1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255,
                                         10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}},
        DecodeCase{"rgba16_2x1.png", 2, 1, {0xFF, 0x00, 0x80, 0xFF, 0x10, 0x20, 0x30, 0x40}}));

TEST(DecodePngErrors, RefusesWhatIsNoCompletePng) {
  const auto good = fixture("rgba_2x2.png");
  // Dropping the last 30 bytes cuts the file inside its image data, as the case name says.
  const std::vector<std::uint8_t> truncated(good.begin(),
                                            good.begin() + static_cast<long>(good.size()) - 30);
  // The first eight bytes of a PNG are its fixed signature, so this input has a valid start and no
  // chunks.
  const std::vector<std::uint8_t> signature_only(good.begin(), good.begin() + 8);
  const std::string text = "not a picture at all";
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {text.begin(), text.end()}},
      {"signature only", signature_only},
      {"cut in the image data", truncated},
      {"cut after the image data", std::vector<std::uint8_t>(good.begin(), good.end() - 12)},
      {"damaged image data", fixture("bad_crc.png")},
      {"a picture in another format", fixture("one_pixel.bmp")},
  };
  // Every bad input must fail, and each error must share the same prefix so callers can recognise
  // a PNG failure whatever the cause.
  for (const auto& c : cases) {
    auto image = decode_png(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_TRUE(image.error().starts_with("invalid PNG image: "))
        << c.name << ": " << image.error();
  }
}

}  // namespace
}  // namespace quorvane::shell
