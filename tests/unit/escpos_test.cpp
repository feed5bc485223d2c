#include "printing/escpos.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "printing/escpos_print.hpp"
#include "support/capture_logger.hpp"
#include "support/recording_device_context.hpp"

namespace quorvane::printing {
namespace {

using namespace std::string_view_literals;
using testing::DcBehaviour;
using testing::RecordingDeviceContextFactory;
using Lines = std::vector<std::string>;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct ParseCase {
  std::string_view name;
  std::string_view data;
  Lines lines;
};

// Hex escapes are closed by splitting the literal where a hex digit follows ("\x1b" "a").
// clang-format off
const ParseCase kParseCases[] = {
    {"two lines, no empty third", "Hallo\nWelt\n", {"Hallo", "Welt"}},
    {"leading empty lines stay, trailing go", "\n\nA\n\n\n", {"", "", "A"}},
    {"CR dropped", "A\r\nB", {"A", "B"}},
    {"init, print mode, alignment, cut vanish",
     "\x1b@\x1b!\x08" "Fett\n\x1b" "a\x01Mitte\n\x1dV\x01", {"Fett", "Mitte"}},
    {"drawer pulse takes five bytes", "\x1bp\x00\x3c\x78Text\n"sv, {"Text"}},
    {"tab positions end at NUL", "\x1b" "D\x08\x10\x18\x00Tab"sv, {"Tab"}},
    {"tab positions without NUL swallow the rest", "A\n\x1b" "D\x08\x10rest\nmehr\n", {"A"}},
    {"GS ( with length", "\x1d(k\x03\x00" "1Q0Danke"sv, {"Danke"}},
    {"GS ( length beyond the data", "A\n\x1d(k\xff\xff" "abc", {"A"}},
    {"barcode ended by NUL", "\x1dk\x04" "12345\x00Nach"sv, {"Nach"}},
    {"barcode with length byte", "\x1dk\x49\x05" "ABCDENach", {"Nach"}},
    {"raster image: only GS v 0 vanish", "\x1dv0\x00\x02\x00\x01\x00" "AB\n"sv, {"AB"}},
    {"UTF-8 umlaut", "M\xc3\xbcller", {"M\xc3\xbcller"}},
    {"code page umlaut dropped", "M\x81ller", {"Mller"}},
    {"three-byte character", "5 \xe2\x82\xac", {"5 \xe2\x82\xac"}},
    {"invalid three-byte sequence consumes three bytes", "\xe2\x41\x42" "C", {"C"}},
    {"overlong two-byte sequence dropped", "A\xc0\x80" "B", {"AB"}},
    {"four-byte character vanishes", "A\xf0\x9f\x98\x80" "B", {"AB"}},
    {"TAB joins words", "Hallo\tWelt", {"HalloWelt"}},
    {"ESC as last byte", "A\x1b", {"A"}},
    {"GS as last byte", "A\x1d", {"A"}},
    {"ESC and one more byte end the walk", "AB\x1b" "C", {"AB"}},
    {"ESC @ as the last two bytes", "AB\x1b@", {"AB"}},
    {"only commands, CR and LF", "\x1b@\r\n\x1dV\x01\n\x1b!\x00"sv, {}},
    {"empty data", "", {}},
};
// clang-format on

TEST(ParseEscposLines, Table) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_escpos_lines(bytes(c.data)), c.lines);
  }
}

struct LayoutCase {
  std::int32_t dpi_y;
  std::int32_t page_h;
  std::optional<EscposLayout> layout;
};

constexpr LayoutCase kLayoutCases[] = {
    {203, 2000, EscposLayout{28, 36, 42, 53}},
    {300, 3508, EscposLayout{41, 53, 62, 63}},
    {600, 7016, EscposLayout{83, 107, 125, 63}},
    {300, 3175, EscposLayout{41, 53, 62, 57}},
    {300, 100, EscposLayout{41, 53, 62, 1}},  // smaller than two margins
    {300, 200, EscposLayout{41, 53, 62, 1}},  // room for one line only
    {8, 100, EscposLayout{1, 1, 1, 98}},
    {7, 100, std::nullopt},
    {0, 3508, std::nullopt},
    {-300, 3508, std::nullopt},
};

TEST(EscposLayout, NumbersFollowTheVerticalResolution) {
  for (const auto& c : kLayoutCases) {
    SCOPED_TRACE(::testing::Message() << c.dpi_y << " dpi, page_h " << c.page_h);
    EXPECT_EQ(escpos_layout(c.dpi_y, c.page_h), c.layout);
  }
}

// 300 dpi with room for exactly three lines: (300 - 2 * 62) / 53 = 3.
constexpr platform::DeviceCaps kThreeLinePage{300, 300, 2480, 300};

class EscposGdi : public ::testing::Test {
 protected:
  PrintResult print(const Lines& lines) {
    return print_escpos_via_gdi(factory_, "Bon", "Beleg 7", lines);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> positions() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& c : factory_.recording().calls_of("text_out"))
      out.emplace_back(c.args[0], c.args[1]);
    return out;
  }

  RecordingDeviceContextFactory factory_{DcBehaviour{.caps = kThreeLinePage}};
};

TEST_F(EscposGdi, FullPageIsOnePageInTheDocumentOrder) {
  const auto log = testing::CaptureLogger::install();
  ASSERT_TRUE(print({"a", "b", "c"}));
  const std::vector<std::string> expected = {
      "create_dc",      "caps",        "start_doc",   "set_bk_mode_transparent",
      "set_text_color", "create_font", "select_font", "start_page",
      "text_out",       "text_out",    "text_out",    "end_page",
      "end_doc",        "delete_font", "delete_dc"};
  EXPECT_EQ(factory_.recording().ops(), expected);
  const auto calls = factory_.recording().calls();
  EXPECT_EQ(calls[0].text, "Bon");
  EXPECT_EQ(calls[2].text, "Beleg 7");
  EXPECT_EQ(calls[4].args, (std::vector<std::int64_t>{0}));
  const auto font = factory_.recording().calls_of("create_font").at(0);
  EXPECT_EQ(font.args[0], -41);
  EXPECT_EQ(font.args[1], 400);
  EXPECT_EQ(font.text, "Consolas");
  EXPECT_EQ(factory_.recording().calls_of("select_font").at(0).args[0], font.args[2]);
  EXPECT_EQ(factory_.recording().calls_of("delete_font").at(0).args[0], font.args[2]);
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{62, 62}, {62, 115}, {62, 168}}));
  EXPECT_TRUE(log->contains("ESC/POS via GDI erfolgreich gedruckt: 3 Zeilen auf 'Bon'"));
}

TEST_F(EscposGdi, OneLineMoreStartsASecondPageAtTheMargin) {
  ASSERT_TRUE(print({"a", "b", "c", "d"}));
  EXPECT_EQ(factory_.recording().count("start_page"), 2u);
  EXPECT_EQ(factory_.recording().count("end_page"), 2u);
  EXPECT_EQ(positions().back(), (std::pair<std::int64_t, std::int64_t>{62, 62}));
  const auto ops = factory_.recording().ops();
  // The break falls between the third and the fourth line.
  const std::vector<std::string> middle = {"text_out", "end_page", "start_page", "text_out",
                                           "end_page"};
  EXPECT_TRUE(std::search(ops.begin(), ops.end(), middle.begin(), middle.end()) != ops.end());
}

TEST_F(EscposGdi, EmptyLinesTakeTheirPlaceWithoutText) {
  factory_.behaviour().caps = {300, 300, 2480, 3508};
  const std::string wide(300, 'W');
  ASSERT_TRUE(print({"", "A", "", wide}));
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{62, 115}, {62, 221}}));
  // Not wrapped or clipped.
  EXPECT_EQ(factory_.recording().calls_of("text_out").back().text, wide);
}

TEST_F(EscposGdi, SmallPageHoldsOneLinePerPage) {
  factory_.behaviour().caps = {300, 300, 2480, 100};
  ASSERT_TRUE(print({"a", "b", "c"}));
  EXPECT_EQ(factory_.recording().count("start_page"), 3u);
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{62, 62}, {62, 62}, {62, 62}}));
}

struct FailureCase {
  std::string_view name;
  DcBehaviour behaviour;
  std::size_t lines;
  std::string_view error;
  std::vector<std::string> ops;
};

TEST(EscposGdiFailures, EveryPathReleasesWhatItHolds) {
  const std::vector<std::string> head = {
      "create_dc",      "caps",        "start_doc",   "set_bk_mode_transparent",
      "set_text_color", "create_font", "select_font", "start_page"};
  auto with_head = [&](std::vector<std::string> tail) {
    auto ops = head;
    ops.insert(ops.end(), tail.begin(), tail.end());
    return ops;
  };
  const FailureCase cases[] = {
      {"no driver",
       {.caps = kThreeLinePage, .fail_create = true},
       1,
       "Bon: Druckertreiber nicht verfügbar",
       {"create_dc"}},
      {"resolution below 8 dpi",
       {.caps = {7, 7, 50, 70}},
       1,
       "Bon: Ungültige Druckerauflösung: 7 dpi",
       {"create_dc", "caps", "delete_dc"}},
      {"document refused",
       {.caps = kThreeLinePage, .fail_start_doc = true},
       1,
       "Bon: StartDoc fehlgeschlagen",
       {"create_dc", "caps", "start_doc", "delete_dc"}},
      {"first page refused",
       {.caps = kThreeLinePage, .fail_start_page_at = 1},
       1,
       "Bon: StartPage fehlgeschlagen",
       with_head({"end_doc", "delete_font", "delete_dc"})},
      {"second page refused",
       {.caps = kThreeLinePage, .fail_start_page_at = 2},
       4,
       "StartPage fehlgeschlagen",
       with_head({"text_out", "text_out", "text_out", "end_page", "start_page", "end_doc",
                  "delete_font", "delete_dc"})},
      {"job refused when the document ends",
       {.caps = kThreeLinePage, .fail_end_doc = true},
       1,
       "Bon: EndDoc fehlgeschlagen",
       with_head({"text_out", "end_page", "end_doc", "delete_font", "delete_dc"})},
      {"font creation failure is not looked at",
       {.caps = kThreeLinePage, .fail_create_font = true},
       1,
       "",
       with_head({"text_out", "end_page", "end_doc", "delete_font", "delete_dc"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDeviceContextFactory factory(c.behaviour);
    const PrintResult result = print_escpos_via_gdi(factory, "Bon", "Beleg", Lines(c.lines, "x"));
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), PrintError::spooler(std::string(c.error)));
    }
    EXPECT_EQ(factory.recording().ops(), c.ops);
  }
}

TEST(PrintEscpos, NothingPrintableIsADecodeErrorWithoutADeviceContext) {
  const auto log = testing::CaptureLogger::install();
  auto factory = std::make_shared<RecordingDeviceContextFactory>();
  Backends backends;
  backends.device_contexts = factory;

  const PrintResult result = print_escpos(backends, "Bon", "Beleg", bytes("\x1b@\r\n"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::decode("Keine druckbaren Zeichen in ESC/POS-Daten"));
  EXPECT_EQ(factory->recording().count("create_dc"), 0u);
  EXPECT_TRUE(log->contains("ESC/POS Parser: 0 Zeilen extrahiert aus 4 bytes"));
}

TEST(PrintEscpos, LinesReachTheDeviceContext) {
  const auto log = testing::CaptureLogger::install();
  auto factory = std::make_shared<RecordingDeviceContextFactory>();
  Backends backends;
  backends.device_contexts = factory;

  ASSERT_TRUE(print_escpos(backends, "Bon", "Beleg", bytes("\x1b@Hallo\nWelt\n")));
  const auto texts = factory->recording().calls_of("text_out");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].text, "Hallo");
  EXPECT_EQ(texts[1].text, "Welt");
  const auto lines = log->lines();
  const auto parsed = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "ESC/POS Parser: 2 Zeilen extrahiert aus 13 bytes";
  });
  ASSERT_NE(parsed, lines.end());
  EXPECT_EQ(parsed->target, "quorvane_lib::printing::escpos_renderer");
}

}  // namespace
}  // namespace quorvane::printing
