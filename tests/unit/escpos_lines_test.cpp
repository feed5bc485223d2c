// The gathered receipt lines: one text buffer with the end of every line.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printing/escpos.hpp"

namespace quorvane::printing {
namespace {

// Three million line feeds, then "Ende", then three more: each leading empty line keeps its own
// slot and the trailing feeds add none, which gives 3,000,001 lines with "Ende" last.
TEST(EscposLines, MillionsOfEmptyLinesKeepTheirPlaces) {
  std::string data(3'000'000, '\n');
  data += "Ende\n\n\n";
  const EscposLines lines =
      parse_escpos_lines({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ASSERT_EQ(lines.size(), 3'000'001u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2'999'999], "");
  EXPECT_EQ(lines[3'000'000], "Ende");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](std::string_view l) { return l.empty(); }),
            3'000'000);
}

// Comparison with a vector of strings holds only when the counts and every string match, so one
// line fewer or a shortened last line makes it unequal.
TEST(EscposLines, BuiltFromStringsEqualsTheParsedForm) {
  const std::vector<std::string> strings = {"", "Summe", "", "19,99 \xe2\x82\xac"};
  const EscposLines lines(strings);
  EXPECT_EQ(lines, strings);
  EXPECT_EQ(lines, (EscposLines{"", "Summe", "", "19,99 \xe2\x82\xac"}));
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), strings);
  EXPECT_FALSE(lines == (std::vector<std::string>{"", "Summe", ""}));
  EXPECT_FALSE(lines == (std::vector<std::string>{"", "Summe", "", "19,99"}));
}

}  // namespace
}  // namespace quorvane::printing
