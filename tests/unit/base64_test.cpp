#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane::core {
namespace {

struct DecodeCase {
  std::string_view input;
  std::string_view expected;  // decoded bytes, or the error text
  bool ok;
};

constexpr DecodeCase kDecodeCases[] = {
    {"", "", true},
    {"QQ==", "A", true},
    {"QUI=", "AB", true},
    {"QUJD", "ABC", true},
    {"QUJDREVG", "ABCDEF", true},
    {"//79/A==", "\xff\xfe\xfd\xfc", true},
    // A line break inside job content is named at its place even though the length is off.
    {"QUJD\nREVG", "Invalid symbol 10, offset 4.", false},
    {"QUJDREVG\n", "Invalid symbol 10, offset 8.", false},
    {"QUJDREVG\r\n", "Invalid symbol 13, offset 8.", false},
    {" QUJD", "Invalid symbol 32, offset 0.", false},
    {"QU*D", "Invalid symbol 42, offset 2.", false},
    {"QUJD-_==", "Invalid symbol 45, offset 4.", false},
    // '=' where no padding may stand.
    {"QQ==QUJD", "Invalid symbol 61, offset 2.", false},
    {"QUI=QUJD", "Invalid symbol 61, offset 3.", false},
    {"=QQQ", "Invalid symbol 61, offset 0.", false},
    {"Q===", "Invalid symbol 61, offset 1.", false},
    {"QQ=Q", "Invalid symbol 61, offset 2.", false},
    {"QUJD=", "Invalid symbol 61, offset 4.", false},
    {"QUJDRR=Q", "Invalid symbol 61, offset 6.", false},
    // Length.
    {"Q", "Invalid input length: 1", false},
    {"QUJDR", "Invalid input length: 5", false},
    // Padding required and exact.
    {"QQ", "Invalid padding", false},
    {"QUI", "Invalid padding", false},
    {"QUJDQQ", "Invalid padding", false},
    {"QQ=", "Invalid padding", false},
    // Unused bits of the last symbol must be zero.
    {"QR==", "Invalid last symbol 82, offset 1.", false},
    {"QUJ=", "Invalid last symbol 74, offset 2.", false},
    {"QUJDQUJ=", "Invalid last symbol 74, offset 6.", false},
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrExactError) {
  const DecodeCase& c = GetParam();
  const auto result = base64_decode(c.input);
  if (c.ok) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << "decoded to " << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The text of a fetched document arrives in pieces of the transport's choosing: every way of
// cutting it gives the bytes or the error of the whole text.
TEST_P(Base64Decode, InPiecesGivesTheSameAsWhole) {
  const DecodeCase& c = GetParam();
  for (std::size_t piece = 1; piece <= 9; ++piece) {
    Base64Decoder decoder;
    std::string out;
    for (std::size_t at = 0; at < c.input.size(); at += piece) {
      decoder.feed(c.input.substr(at, piece), out);
    }
    const auto done = decoder.finish(out);
    if (c.ok) {
      ASSERT_TRUE(done.has_value()) << "pieces of " << piece << ": " << done.error();
      EXPECT_EQ(out, c.expected) << "pieces of " << piece;
    } else {
      ASSERT_FALSE(done.has_value()) << "pieces of " << piece;
      EXPECT_EQ(done.error(), c.expected) << "pieces of " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Base64Decode, ::testing::ValuesIn(kDecodeCases));

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("A"), "QQ==");
  EXPECT_EQ(base64_encode("AB"), "QUI=");
  EXPECT_EQ(base64_encode("ABC"), "QUJD");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = all.substr(cut);
    const auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace quorvane::core
