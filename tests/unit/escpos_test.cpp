/*
 * Tests the ESC/POS path from raw printer bytes to drawn text. parse_escpos_lines walks the bytes,
 * skips each command by the length its parameters give, reads the bytes 0x80 to 0xFF through the
 * table chosen by ESC t or FS ( C or else as UTF-8, and splits the rest on line feeds.
 * escpos_layout and fitted_escpos_char_height turn the vertical resolution and the widest line
 * into character height, line height, margin and lines per page. print_escpos_via_gdi draws the
 * lines through a RecordingDeviceContextFactory, whose call log is checked for order, positions,
 * font handles and what is released on each failure path. print_escpos joins parsing and drawing
 * through Backends.
 */
#include "printing/escpos.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "printing/escpos_print.hpp"
#include "support/capture_logger.hpp"
#include "support/receipt_fixtures.hpp"
#include "support/recording_device_context.hpp"

namespace quorvane::printing {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::DcBehaviour;
using testing::RecordingDeviceContextFactory;
using Lines = std::vector<std::string>;

// Views a string's bytes as the span the parser takes, without copying; the string must outlive
// the span, which holds for the temporaries below because each is used within the same full
// expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct ParseCase {
  std::string_view name;
  // A string_view built from a plain literal stops at the first NUL, so every case whose data
  // contains \x00 uses the sv suffix to keep its full length.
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
    {"raster image vanishes with its data", "\x1dv0\x00\x02\x00\x01\x00" "ABLogo\n"sv,
     {"Logo"}},
    {"UTF-8 umlaut", "M\xc3\xbcller", {"M\xc3\xbcller"}},
    {"code page umlaut dropped without a table", "M\x81ller", {"Mller"}},
    {"CP858 sharp s without a table keeps the price", "1 Ma\xe1 9,80\n2 Ma\xe1 19,60",
     {"1 Ma 9,80", "2 Ma 19,60"}},
    {"Windows-1252 letters without a table keep the price", "Caf\xe9 2,50\nK\xe4se 12,90",
     {"Caf 2,50", "Kse 12,90"}},
    {"three-byte character", "5 \xe2\x82\xac", {"5 \xe2\x82\xac"}},
    {"three-byte lead without continuation is dropped alone", "\xe2\x41\x42" "C", {"ABC"}},
    {"three-byte lead before a line feed", "A\xe2\nB", {"A", "B"}},
    {"surrogate half dropped byte by byte", "A\xed\xa0\x80" "B", {"AB"}},
    {"overlong two-byte sequence dropped", "A\xc0\x80" "B", {"AB"}},
    {"overlong lead before a letter", "\xc1" "A", {"A"}},
    {"four-byte character vanishes", "A\xf0\x9f\x98\x80" "B", {"AB"}},
    {"four-byte lead cut short", "A\xf0\x9f" "B", {"AB"}},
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
  // Among the rules checked: leading empty lines stay and trailing ones go, CR and TAB vanish, bad
  // UTF-8 is dropped byte by byte and a four-byte character as a whole with the letters around it
  // kept, high bytes are dropped when no table is chosen, and a command whose parameters run past
  // the end stops the walk with the earlier text kept.
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_escpos_lines(bytes(c.data)), c.lines);
  }
}

// The bytes 0x80 to 0xFF as the table that ESC t chose reads them.
// clang-format off
const ParseCase kCodePageCases[] = {
    {"PC437", "\x1bt\x00M\x81ller \xab"sv, {"Müller ½"}},
    {"PC850", "\x1bt\x02Gr\x94\xe1" "e \x9c"sv, {"Größe £"}},
    {"PC852", "\x1bt\x12\x9d\xa2" "d\xab Krak\xa2w", {"Łódź Kraków"}},
    {"PC858", "\x1bt\x13" "1 Ma\xe1 9,80 \xd5\n2 Ma\xe1 19,60", {"1 Maß 9,80 €", "2 Maß 19,60"}},
    {"WPC1252", "\x1bt\x10" "Caf\xe9 2,50 \x80\nK\xe4se", {"Café 2,50 €", "Käse"}},
    {"a byte the table leaves empty is dropped", "\x1bt\x10" "A\x81" "B", {"AB"}},
    {"control bytes stay controls", "\x1bt\x10" "A\tB\x7f" "C", {"ABC"}},
    {"UTF-8 bytes read through a table", "\x1bt\x10" "M\xc3\xbcller", {"MÃ¼ller"}},
    {"a later table replaces the first", "\x1bt\x10\xe9\x1bt\x02\x82", {"éé"}},
    {"an unknown table reads UTF-8", "\x1bt\x63M\xc3\xbcller \x81", {"Müller "}},
    {"initialising returns to UTF-8", "\x1bt\x10\x1b@M\xc3\xbcller", {"Müller"}},
    {"FS ( C chooses UTF-8 over the table", "\x1bt\x10\x1c(C\x02\x00\x30\x02M\xc3\xbcller"sv,
     {"Müller"}},
    {"FS ( C chooses the table again", "\x1bt\x10\x1c(C\x02\x00\x30\x02\x1c(C\x02\x00\x30\x01\xe9"sv,
     {"é"}},
    {"ESC t cut short selects nothing", "A\x1bt", {"A"}},
};
// clang-format on

TEST(ParseEscposLines, CodePages) {
  // The table chosen by ESC t stays in force until another ESC t, ESC @ or FS ( C changes it; an
  // unknown table number falls back to UTF-8, where a lone high byte is dropped, and UTF-8 bytes
  // read through a table come out as that table's separate letters.
  for (const auto& c : kCodePageCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_escpos_lines(bytes(c.data)), c.lines);
  }
}

struct CommandCase {
  std::string_view name;
  // A std::string rather than a view, so a command can hold NUL bytes and can be built by
  // concatenation, as FS 2 is with its 72 filler bytes.
  std::string command;
};

// Every command with the bytes its length takes. The parameters and data are printable where
// the command allows it, so a command skipped too short leaves letters in front of "Text", and
// one skipped too long eats some of it.
const CommandCase kCommandCases[] = {
    {"ESC FF", "\x1b\x0c"},
    {"ESC SP n", "\x1b 0"},
    {"ESC ! n", "\x1b!0"},
    {"ESC $ nL nH", "\x1b$ab"},
    {"ESC % n", "\x1b%1"},
    {"ESC & y c1 c2 and per character x, y * x bytes",
     "\x1b&\x03"
     "AB\x02"
     "abcdef\x01"
     "ghi"},
    {"ESC ( A pL pH and pL bytes",
     "\x1b(A\x04\x00"
     "0abc"s},
    {"ESC * 0 nL nH and nL columns of one byte",
     "\x1b*\x00\x03\x00"
     "abc"s},
    {"ESC * 33 nL nH and nL columns of three bytes",
     "\x1b*!\x02\x00"
     "abcdef"s},
    {"ESC - n", "\x1b-1"},
    {"ESC 2",
     "\x1b"
     "2"},
    {"ESC 3 n",
     "\x1b"
     "3x"},
    {"ESC <", "\x1b<"},
    {"ESC = n", "\x1b=1"},
    {"ESC ? n", "\x1b?A"},
    {"ESC @", "\x1b@"},
    {"ESC D n... NUL",
     "\x1b"
     "Dabc\x00"s},
    {"ESC E n",
     "\x1b"
     "E1"},
    {"ESC G n", "\x1bG1"},
    {"ESC J n", "\x1bJx"},
    {"ESC L", "\x1bL"},
    {"ESC M n", "\x1bM1"},
    {"ESC R n", "\x1bR2"},
    {"ESC S", "\x1bS"},
    {"ESC T n", "\x1bT1"},
    {"ESC U n", "\x1bU1"},
    {"ESC V n", "\x1bV1"},
    {"ESC W and eight bytes",
     "\x1bW"
     "abcdefgh"},
    {"ESC \\ nL nH", "\x1b\\ab"},
    {"ESC a n",
     "\x1b"
     "a1"},
    {"ESC c m n",
     "\x1b"
     "c51"},
    {"ESC d n",
     "\x1b"
     "d3"},
    {"ESC e n",
     "\x1b"
     "e3"},
    {"ESC i", "\x1bi"},
    {"ESC m", "\x1bm"},
    {"ESC p m t1 t2", "\x1bp0xy"},
    {"ESC r n", "\x1br1"},
    {"ESC t n", "\x1bt2"},
    {"ESC u n", "\x1bu0"},
    {"ESC v", "\x1bv"},
    {"ESC { n", "\x1b{1"},
    {"ESC and any other letter: one parameter", "\x1bxq"},
    {"GS ! n", "\x1d!1"},
    {"GS $ nL nH", "\x1d$ab"},
    {"GS ( L pL pH and pL bytes",
     "\x1d(L\x06\x00"
     "0pABCD"s},
    {"GS ( k pL pH and pL bytes",
     "\x1d(k\x04\x00"
     "1Q0x"s},
    {"GS ) fn pL pH and pL bytes",
     "\x1d)x\x02\x00"
     "ab"s},
    {"GS * x y and x * y * 8 bytes",
     "\x1d*\x01\x01"
     "abcdefgh"},
    {"GS / m", "\x1d/0"},
    {"GS 8 L p1 p2 p3 p4 and p bytes",
     "\x1d"
     "8L\x06\x00\x00\x00"
     "0pABCD"s},
    {"GS :", "\x1d:"},
    {"GS B n",
     "\x1d"
     "B1"},
    {"GS H n", "\x1dH2"},
    {"GS I n", "\x1dI1"},
    {"GS L nL nH", "\x1dLab"},
    {"GS P x y", "\x1dPab"},
    {"GS T n", "\x1dT1"},
    {"GS V 0", "\x1dV0"},
    {"GS V 1", "\x1dV1"},
    {"GS V A n", "\x1dVAx"},
    {"GS V B n", "\x1dVBx"},
    {"GS V a n", "\x1dVax"},
    {"GS V h n", "\x1dVhx"},
    {"GS W nL nH", "\x1dWab"},
    {"GS \\ nL nH", "\x1d\\ab"},
    {"GS ^ r t m", "\x1d^abc"},
    {"GS a n",
     "\x1d"
     "a1"},
    {"GS b n",
     "\x1d"
     "b1"},
    {"GS c",
     "\x1d"
     "c"},
    {"GS f n",
     "\x1d"
     "f1"},
    {"GS g 0 m nL nH", "\x1dg0abc"},
    {"GS h n", "\x1dhd"},
    {"GS k m <= 6 and data up to NUL",
     "\x1dk\x04"
     "12345\x00"s},
    {"GS k m > 6, count and data",
     "\x1dk\x49\x05"
     "ABCDE"},
    {"GS r n", "\x1dr1"},
    {"GS v 0 m xL xH yL yH and x * y bytes",
     "\x1dv00\x02\x00\x02\x00"
     "abcd"s},
    {"GS w n", "\x1dw2"},
    {"GS z 0 t1 t2", "\x1dz0ab"},
    {"GS and any other letter: one parameter", "\x1dxq"},
    {"FS ! n", "\x1c!1"},
    {"FS &", "\x1c&"},
    {"FS ( A pL pH and pL bytes",
     "\x1c(A\x02\x00"
     "0a"s},
    {"FS ( C pL pH and pL bytes",
     "\x1c(C\x02\x00"
     "02"s},
    {"FS - n", "\x1c-1"},
    {"FS .", "\x1c."},
    {"FS 2 c1 c2 and 72 bytes",
     "\x1c"
     "2ab" +
         std::string(72, 'x')},
    {"FS C n",
     "\x1c"
     "C1"},
    {"FS S n1 n2", "\x1cSab"},
    {"FS W n", "\x1cW1"},
    {"FS p n m", "\x1cp10"},
    {"FS q n and per image xL xH yL yH and x * y * 8 bytes",
     "\x1cq\x02\x01\x00\x01\x00"
     "abcdefgh\x01\x00\x01\x00"
     "ijklmnop"s},
    {"FS and any other letter: one parameter", "\x1cxq"},
};

TEST(ParseEscposLines, EveryCommandTakesItsOwnLength) {
  for (const auto& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_escpos_lines(bytes(c.command + "Text\n")), (Lines{"Text"}));
    // Cut short, the command ends the data instead of leaving its bytes as text.
    if (c.command.size() > 3) {
      // Dropping the last byte leaves the command one byte short after a complete line, and that
      // line must survive; commands of three bytes or fewer are not cut here.
      const std::string cut = "Vor\n" + c.command.substr(0, c.command.size() - 1);
      EXPECT_EQ(parse_escpos_lines(bytes(cut)), (Lines{"Vor"}));
    }
  }
}

// Logos, codes, tables and paper handling as five kinds of point-of-sale software send them:
// what is left is the receipt's text, every letter and price in place.
TEST(ParseEscposLines, ReceiptsOfEveryKindGiveTheirText) {
  // Each fixture pairs the bytes one kind of software sends with the lines they must parse to; the
  // size check makes sure every fixture carries a real receipt.
  const auto receipts = testing::receipt_fixtures();
  ASSERT_EQ(receipts.size(), 5u);
  for (const auto& receipt : receipts) {
    SCOPED_TRACE(receipt.kind);
    ASSERT_GT(receipt.lines.size(), 10u);
    EXPECT_EQ(parse_escpos_lines(bytes(receipt.bytes)), receipt.lines);
  }
}

// Each count asks for far more data than follows, e.g. GS v 0 with width and height of 0xFFFF
// needs 65535 times 65535 bytes where three remain; the walk must end there and leave "Vor" as the
// only line.
TEST(ParseEscposLines, ImageCountsBeyondTheDataEndTheWalk) {
  // Counts of every rule near their maxima, each at the very end of the data.
  const std::string_view cases[] = {
      "\x1dv0\x00\xff\xff\xff\xff"
      "abc"sv,
      "\x1d"
      "8L\xff\xff\xff\xff"
      "abc"sv,
      "\x1b*!\xff\xff"
      "abc"sv,
      "\x1d*\xff\xff"
      "abc"sv,
      "\x1cq\xff\xff\xff\xff\xff"
      "abc"sv,
      "\x1b&\xff\x00\xff\xff"
      "abc"sv,
  };
  for (const std::string_view c : cases) {
    EXPECT_EQ(parse_escpos_lines(bytes("Vor\n" + std::string(c))), (Lines{"Vor"}));
  }
}

struct LayoutCase {
  std::int32_t dpi_y;
  std::int32_t page_h;
  std::optional<EscposLayout> layout;
};

// Fields are character height, line height, margin and lines per page. Lines per page is (page_h -
// 2 * margin) / line_h with a floor of one: (3508 - 124) / 53 = 63 at 300 dpi, while pages of 100
// and 200 still give 1. Character heights are 10 pt rounded down, 300 * 10 / 72 = 41.7 giving 41,
// and resolutions below 8 dpi give no layout.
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

// Prints to "Bon" as document "Beleg 7" on a page that holds three lines; positions() lists the x
// and y of each text_out in call order.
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

  // A test may change the page through behaviour() before it prints.
  RecordingDeviceContextFactory factory_{DcBehaviour{.caps = kThreeLinePage}};
};

// The device context is created before its capabilities are read, the font exists before the page
// starts and is deleted after the document ends, and the device context is released last.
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
  // args[0] is the negative character height, -41 at 300 dpi, and the handle in args[2] is the one
  // that is selected and later deleted.
  EXPECT_EQ(font.args[0], -41);
  EXPECT_EQ(font.args[1], 400);
  EXPECT_EQ(font.text, "Consolas");
  EXPECT_EQ(factory_.recording().calls_of("select_font").at(0).args[0], font.args[2]);
  EXPECT_EQ(factory_.recording().calls_of("delete_font").at(0).args[0], font.args[2]);
  // Each line starts at the 62-pixel margin, and the next one sits one line height, 53, lower: 62,
  // 115, 168.
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{62, 62}, {62, 115}, {62, 168}}));
  EXPECT_TRUE(log->contains("ESC/POS via GDI erfolgreich gedruckt: 3 Zeilen auf 'Bon'"));
}

// A fourth line on a three-line page ends the page and is drawn at the top margin of a new one,
// back at {62, 62}.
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

// On a 3508-pixel page the empty first and third lines draw nothing yet still move y down: A lands
// at 62 + 53 = 115 and B at 62 + 3 * 53 = 221.
TEST_F(EscposGdi, EmptyLinesTakeTheirPlaceWithoutText) {
  factory_.behaviour().caps = {300, 300, 2480, 3508};
  ASSERT_TRUE(print({"", "A", "", "B"}));
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{62, 115}, {62, 221}}));
}

// An 80 mm roll at 203 dpi: 576 pixels wide, 534 of them right of the margin. The fake's
// characters are 0.6 em wide: 17 pixels at 10 pt, so 31 columns fit.
TEST(EscposGdiFit, WideLinesShrinkTheFontToTheRoll) {
  struct Case {
    std::string_view name;
    std::vector<std::string> lines;
    std::int32_t char_h;  // of the font the lines are drawn in
    std::int32_t line_h;
  };
  // The padding between address and total makes 48 characters, a row too wide for the 31 columns
  // that fit at 10 pt.
  const std::string row48 =
      "Hauptstra\xc3\x9f"
      "e 12" +
      std::string(24, ' ') + "SUMME 9,80";
  // The 10-point height 28 is scaled by the room over the widest line's width, with 6 pt as the
  // floor: 48 columns of 17 pixels, 816, give 28 * 534 / 816, which rounds down to 18 with line
  // height 23, while 300 columns reach the floor of 16 with line height 20.
  const Case cases[] = {
      {"31 columns fit at 10 pt", {std::string(31, 'x'), "kurz"}, 28, 36},
      {"48 columns shrink to fit", {"kurz", row48}, 18, 23},
      {"300 columns stop at 6 pt and run over", {std::string(300, 'W')}, 16, 20},
  };
  ASSERT_EQ(row48.size(), 49u);  // 48 characters, one of them two bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDeviceContextFactory factory(DcBehaviour{.caps = {203, 203, 576, 2000}});
    ASSERT_TRUE(print_escpos_via_gdi(factory, "Bon", "Beleg", c.lines));
    const auto fonts = factory.recording().calls_of("create_font");
    ASSERT_FALSE(fonts.empty());
    // The first font is always the 10-point one that does the measuring; only the last one, which
    // may be a fitted replacement, draws.
    EXPECT_EQ(fonts.front().args[0], -28);
    EXPECT_EQ(fonts.back().args[0], -c.char_h);
    // The font drawn with is the one selected last; the first goes once it is replaced.
    EXPECT_EQ(factory.recording().calls_of("select_font").back().args[0], fonts.back().args[2]);
    // Each font created is deleted once, whether it was replaced or used to the end.
    EXPECT_EQ(factory.recording().count("delete_font"), fonts.size());
    const auto texts = factory.recording().calls_of("text_out");
    ASSERT_EQ(texts.size(), c.lines.size());
    // At 203 dpi the margin is 42 on both axes.
    EXPECT_EQ(texts[0].args, (std::vector<std::int64_t>{42, 42}));
    if (texts.size() > 1) {
      EXPECT_EQ(texts[1].args, (std::vector<std::int64_t>{42, 42 + c.line_h}));
    }
    // Drawn whole: neither wrapped nor clipped.
    for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k].text, c.lines[k]);
  }
}

// With an advance of 0 the line's width is unknown, so the 10-point font stays and no second font
// is created even for 300 columns.
TEST(EscposGdiFit, ADeviceThatCannotMeasureKeepsTenPoints) {
  RecordingDeviceContextFactory factory(DcBehaviour{.caps = {203, 203, 576, 2000}, .advance = 0});
  ASSERT_TRUE(print_escpos_via_gdi(factory, "Bon", "Beleg", Lines{std::string(300, 'W')}));
  EXPECT_EQ(factory.recording().count("create_font"), 1u);
  EXPECT_EQ(factory.recording().calls_of("create_font").at(0).args[0], -28);
}

// The cases trace the fit: 28 * 534 / 807 = 18.5 gives 18; 28 * 534 / 5040 is under 3 and is
// raised to 6 pt, 203 * 6 / 72 = 16; at 300 dpi the floor is 25; a width or room of 0 leaves the
// height as it is; and at 8 dpi the result stays at 1.
TEST(EscposLayout, FittedCharacterHeight) {
  struct Case {
    std::int32_t dpi_y, char_h, width, room, fitted;
  };
  const Case cases[] = {
      {203, 28, 534, 534, 28},                           // fits exactly
      {203, 28, 807, 534, 18},                           // shrunk in proportion
      {203, 28, 5040, 534, 16},                          // not below 6 pt
      {300, 41, 9000, 2418, 25}, {203, 28, 0, 534, 28},  // width unknown
      {203, 28, 807, 0, 28},                             // no room known
      {8, 1, 100, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dpi_y << " dpi, " << c.width << " in " << c.room);
    EXPECT_EQ(fitted_escpos_char_height(c.dpi_y, c.char_h, c.width, c.room), c.fitted);
  }
  // With the fitted height 18 the line height becomes 23 and lines per page (2000 - 84) / 23 = 83,
  // while the margin stays 42 because it follows the resolution.
  EXPECT_EQ(escpos_layout(203, 2000, 18), (EscposLayout{18, 23, 42, 83}));
  // Lines are not compared by bytes: the six-byte "äöü" has three characters, so "abcd" is widest,
  // and no lines give the empty string.
  EXPECT_EQ(widest_escpos_line(EscposLines{"abc", "\xc3\xa4\xc3\xb6\xc3\xbc", "abcd", ""}), "abcd");
  EXPECT_EQ(widest_escpos_line(EscposLines{}), "");
}

// A 100-pixel page is shorter than both margins yet still takes one line, so three lines need
// three pages, each drawn at the top margin.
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
  // An empty error means the case expects success; ops is the whole call sequence the factory must
  // record.
  std::string_view error;
  std::vector<std::string> ops;
};

TEST(EscposGdiFailures, EveryPathReleasesWhatItHolds) {
  const std::vector<std::string> head = {
      "create_dc",      "caps",        "start_doc",   "set_bk_mode_transparent",
      "set_text_color", "create_font", "select_font", "start_page"};
  // Every drawing failure shares the setup up to the first start_page, so a case lists only what
  // follows it.
  auto with_head = [&](std::vector<std::string> tail) {
    auto ops = head;
    ops.insert(ops.end(), tail.begin(), tail.end());
    return ops;
  };
  // In every case end_doc runs once start_doc has succeeded, delete_dc runs after any successful
  // create_dc, and a failed font creation is neither reported nor stops the job.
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
    // Four lines of "x" on the three-line page reach a second start_page; one line is enough for
    // every other failure.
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

// "\x1b@\r\n" leaves no line, so printing fails with a decode error before any device context is
// created, and the log counts the 4 input bytes.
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

// The 13 bytes become two lines drawn in order, and the parse count is logged under the renderer's
// target.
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
