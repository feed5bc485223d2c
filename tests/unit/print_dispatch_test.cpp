// print_document's choice of the way of printing and its log lines, the forms of PrintError,
// and the test page's drawing and cleanup on a recording device context.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pdf_poppler.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"
#include "support/capture_logger.hpp"
#include "support/recording_device_context.hpp"
#include "support/recording_spooler.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::printing {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes without copying, so the text must outlive the returned span; string
// literals and the local strings used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wires recording fakes for the spooler and the device contexts into Backends, so each test can
// inspect the calls that print_document made and the log lines it wrote.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLogger::install();
    backends_.spooler = spooler_;
    backends_.device_contexts = dcs_;
    // The real Poppler renderer is used, so the PDF way genuinely parses its input and refuses
    // plain text.
    backends_.pdf = platform::make_poppler_pdf_renderer();
    backends_.temp_folder = temp_.path();
    // A zero delay means temporary files are not meant to linger after a job while the test is
    // still running.
    backends_.temp_file_removal_delay = std::chrono::milliseconds(0);
  }

  std::vector<std::string> printing_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      // Only lines with the printing target are kept, and each of them must be at Info level, so a
      // dispatch that logs a warning fails the test.
      if (line.target == core::log::target::kPrinting) {
        EXPECT_EQ(line.level, core::log::Level::Info) << line.message;
        out.push_back(line.message);
      }
    }
    return out;
  }

  std::shared_ptr<testing::CaptureLogger> log_;
  std::shared_ptr<testing::RecordingSpooler> spooler_ =
      std::make_shared<testing::RecordingSpooler>();
  std::shared_ptr<testing::RecordingDeviceContextFactory> dcs_ =
      std::make_shared<testing::RecordingDeviceContextFactory>();
  testing::ScratchFolder temp_{"quorvane-dispatch"};
  Backends backends_;
};

enum class Way { Raw, Escpos, Pdf };

struct RouteCase {
  const char* type;
  Way way;
};

// Only the exact lower-case texts zpl, raw and escpos choose a non-PDF way. Anything else,
// including the empty text, other letter cases, surrounding blanks and a MIME type, falls through
// to PDF.
constexpr RouteCase kRoutes[] = {
    {"zpl", Way::Raw},    {"raw", Way::Raw},     {"escpos", Way::Escpos},
    {"pdf", Way::Pdf},    {"", Way::Pdf},        {"ZPL", Way::Pdf},
    {"Raw", Way::Pdf},    {"raw ", Way::Pdf},    {" zpl", Way::Pdf},
    {"ESCPOS", Way::Pdf}, {"escpos ", Way::Pdf}, {"application/pdf", Way::Pdf},
};

TEST_F(Dispatch, ChoosesTheWayByTheExactContentType) {
  const std::string data = "Hallo Welt\n";
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(std::string("type '") + route.type + "'");
    // All three recorders are cleared for each route, so the counts and lines checked below belong
    // to this one call only.
    log_->clear();
    spooler_->clear();
    dcs_->recording().clear();

    const PrintResult result =
        print_document(backends_, "Drucker 1", "Dok", bytes_of(data), route.type);

    const auto lines = printing_lines();
    // Each dispatch logs exactly three printing lines: the request, the chosen way and its result.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0],
        fmt::format("print_document: printer='Drucker 1', doc='Dok', type='{}', size=11 bytes",
                    route.type));
    switch (route.way) {
      case Way::Raw:
        EXPECT_EQ(lines[1], fmt::format("→ Raw-Druck via WritePrinter ({})", route.type));
        EXPECT_EQ(lines[2], "→ Raw-Druck Ergebnis: Ok(\"OK\")");
        EXPECT_TRUE(result);
        // Raw printing passes the bytes to the spooler unchanged and opens no device context.
        EXPECT_EQ(spooler_->written_bytes(), std::vector<std::uint8_t>(data.begin(), data.end()));
        EXPECT_EQ(dcs_->recording().count("create_dc"), 0u);
        break;
      case Way::Escpos:
        EXPECT_EQ(lines[1], "→ ESC/POS-Druck via GDI-Renderer");
        EXPECT_EQ(lines[2], "→ ESC/POS-Druck Ergebnis: Ok(\"OK\")");
        EXPECT_TRUE(result);
        EXPECT_TRUE(spooler_->calls().empty());
        // ESC/POS output is drawn through exactly one device context and never touches the
        // spooler's write path.
        EXPECT_EQ(dcs_->recording().count("create_dc"), 1u);
        break;
      case Way::Pdf:
        EXPECT_EQ(lines[1], "→ PDF-Druck via GDI");
        // Text is no PDF document: the renderer refuses it.
        EXPECT_TRUE(lines[2].starts_with("→ PDF-Druck Ergebnis: Err(SpoolerError(\"PDF load: "))
            << lines[2];
        ASSERT_FALSE(result);
        // The result line embeds the error's debug form, so the log and the returned error always
        // agree.
        EXPECT_EQ(lines[2], fmt::format("→ PDF-Druck Ergebnis: Err({})", result.error().debug()));
        EXPECT_TRUE(spooler_->calls().empty());
        break;
    }
  }
}

TEST_F(Dispatch, ReturnsTheErrorOfTheWayUnchanged) {
  // The spooler refuses the page, and print_document must return that spooler error as it is,
  // without wrapping or rewording it.
  spooler_->behaviour().fail_start_page = true;
  const PrintResult result =
      print_document(backends_, "Zebra", "Etikett", bytes_of("^XA^XZ"), "zpl");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::spooler("StartPagePrinter fehlgeschlagen"));
  EXPECT_EQ(printing_lines().back(),
            "→ Raw-Druck Ergebnis: Err(SpoolerError(\"StartPagePrinter fehlgeschlagen\"))");
}

TEST_F(Dispatch, EscposWithoutPrintableCharactersOpensNoDeviceContext) {
  // Neither input contains a printable character: the empty input, and ESC @, which is an ESC/POS
  // control sequence. Both must fail with a decode error before any device context is created.
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {0x1B, 0x40}};
  for (const auto& data : inputs) {
    log_->clear();
    const PrintResult result = print_document(backends_, "Bon", "Beleg", data, "escpos");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrintError::decode("Keine druckbaren Zeichen in ESC/POS-Daten"));
    EXPECT_EQ(printing_lines().back(),
              "→ ESC/POS-Druck Ergebnis: Err(DecodeError(\"Keine druckbaren Zeichen in "
              "ESC/POS-Daten\"))");
  }
  // Checked after both inputs, so neither run may have created a device context.
  EXPECT_EQ(dcs_->recording().count("create_dc"), 0u);
}

TEST_F(Dispatch, EmptyRawDataIsAnEmptyJob) {
  ASSERT_TRUE(print_document(backends_, "Zebra", "Leer", {}, "raw"));
  const auto calls = spooler_->calls();
  // An empty raw job still goes through the full sequence of seven spooler calls, and its write,
  // the fourth call, has zero bytes.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[3].op, "write");
  EXPECT_EQ(calls[3].size, 0u);
  EXPECT_EQ(printing_lines()[0],
            "print_document: printer='Zebra', doc='Leer', type='raw', size=0 bytes");
}

TEST(PrintErrorForms, DisplayAndDebug) {
  struct Case {
    PrintError error;
    const char* display;
    const char* debug;
  };
  // display prefixes the message with the kind in words; debug wraps it as Kind("...") with
  // escaping. The third case shows that quotes inside the message are escaped only in the debug
  // form, and the last shows that an empty message is still valid.
  const Case cases[] = {
      {PrintError::spooler("StartPagePrinter fehlgeschlagen"),
       "Spooler error: StartPagePrinter fehlgeschlagen",
       "SpoolerError(\"StartPagePrinter fehlgeschlagen\")"},
      {PrintError::decode("Keine druckbaren Zeichen in ESC/POS-Daten"),
       "Decode error: Keine druckbaren Zeichen in ESC/POS-Daten",
       "DecodeError(\"Keine druckbaren Zeichen in ESC/POS-Daten\")"},
      {PrintError::spooler("OpenPrinter 'Büro \"2\"': x"),
       "Spooler error: OpenPrinter 'Büro \"2\"': x",
       "SpoolerError(\"OpenPrinter 'Büro \\\"2\\\"': x\")"},
      {PrintError::spooler(""), "Spooler error: ", "SpoolerError(\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Quoted, EscapesLikeADebugForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"Grüße — Straße", "\"Grüße — Straße\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\temp\\x", R"("C:\\temp\\x")"},
      {"it's", R"("it's")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"tab\there\r\nnext", R"("tab\there\r\nnext")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"nbsp\xC2\xA0x", R"("nbsp\u{a0}x")"},
      {"soft\xC2\xADhyphen", R"("soft\u{ad}hyphen")"},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
      {"line\xE2\x80\xA8sep", R"("line\u{2028}sep")"},
      {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xEE\x80\x80", R"("\u{e000}")"},  // private use
      {"\xF0\x9F\x96\xA8 Drucker", "\"\xF0\x9F\x96\xA8 Drucker\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(printing::quoted(c.in), c.out) << c.in;
}

TEST(TestPageDate, DayMonthYearAndTwentyFourHours) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* line;
  };
  // Date and time fields are zero-padded to two digits and the year has four, in day.month.year
  // order with a 24-hour clock.
  const Case cases[] = {
      {2025, 3, 5, 14, 7, 9, "Datum: 05.03.2025 14:07:09"},
      {1999, 12, 31, 23, 59, 59, "Datum: 31.12.1999 23:59:59"},
      {2000, 1, 1, 0, 0, 0, "Datum: 01.01.2000 00:00:00"},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from zero, so 2025-03 becomes tm_year 125 and
    // tm_mon 2.
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    EXPECT_EQ(test_page_date_line(tm), c.line);
  }
}

// A fixed time, 05.03.2025 14:07:09, keeps the date line on the drawn page predictable.
std::tm march_fifth() {
  std::tm tm{};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  return tm;
}

TEST(TestPage, DrawsEveryLineWithItsFontAndReleasesEverything) {
  testing::RecordingDeviceContextFactory dcs;
  ASSERT_TRUE(print_test_page_at(dcs, "Office", march_fifth()));
  // Font handles are not known beforehand, so they are read from the third argument of each
  // recorded create_font call and then used to check the later select_font and delete_font calls.
  const auto fonts = dcs.recording().calls_of("create_font");
  ASSERT_EQ(fonts.size(), 3u);
  const std::int64_t title = fonts[0].args[2];
  const std::int64_t text = fonts[1].args[2];
  const std::int64_t small = fonts[2].args[2];
  using testing::DcCall;
  // The full call order: all three fonts are created before any text is drawn, and after end_doc
  // every font is deleted before the device context itself.
  const std::vector<DcCall> expected = {
      {.op = "create_dc", .text = "Office"},
      {.op = "start_doc", .text = "Quorvane Testseite"},
      {.op = "start_page", .args = {1}},
      {.op = "set_bk_mode_transparent"},
      {.op = "set_text_color", .args = {0}},
      {.op = "create_font", .args = {-80, 700, title}, .text = "Arial"},
      {.op = "create_font", .args = {-44, 400, text}, .text = "Arial"},
      {.op = "create_font", .args = {-34, 400, small}, .text = "Arial"},
      {.op = "select_font", .args = {title}},
      {.op = "text_out", .args = {200, 200}, .text = "Quorvane — Testseite"},
      {.op = "select_font", .args = {text}},
      {.op = "text_out", .args = {200, 450}, .text = "Drucker: Office"},
      {.op = "text_out", .args = {200, 520}, .text = "Datum: 05.03.2025 14:07:09"},
      {.op = "text_out", .args = {200, 660}, .text = "Wenn Sie diese Seite sehen, ist der Drucker"},
      {.op = "text_out", .args = {200, 730}, .text = "korrekt mit Quorvane verbunden."},
      {.op = "select_font", .args = {small}},
      {.op = "text_out", .args = {200, 1000}, .text = "quorvane.app — Quorvane v1.0.0"},
      {.op = "end_page"},
      {.op = "end_doc"},
      {.op = "delete_font", .args = {title}},
      {.op = "delete_font", .args = {text}},
      {.op = "delete_font", .args = {small}},
      {.op = "delete_dc"},
  };
  EXPECT_EQ(dcs.recording().calls(), expected);

  // The spooler takes or refuses the job when the document ends: a refusal is no success, and
  // everything is released all the same.
  testing::DcBehaviour refused;
  // The refusal arrives only at end_doc, after the whole page has been drawn, and cleanup must
  // still run completely.
  refused.fail_end_doc = true;
  testing::RecordingDeviceContextFactory refusing(refused);
  const PrintResult result = print_test_page_at(refusing, "Office", march_fifth());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::spooler("Office: EndDoc fehlgeschlagen"));
  auto ops = refusing.recording().ops();
  ASSERT_GE(ops.size(), 5u);
  // Only the last five calls are compared, because everything before end_doc is the same as in the
  // successful run.
  EXPECT_EQ(std::vector<std::string>(ops.end() - 5, ops.end()),
            (std::vector<std::string>{"end_doc", "delete_font", "delete_font", "delete_font",
                                      "delete_dc"}));
}

TEST(TestPage, FailuresReleaseWhatTheyHold) {
  struct Case {
    const char* what;
    testing::DcBehaviour behaviour;
    std::vector<std::string> ops;
    const char* error;
  };
  testing::DcBehaviour no_driver;
  no_driver.fail_create = true;
  testing::DcBehaviour no_doc;
  no_doc.fail_start_doc = true;
  testing::DcBehaviour no_page;
  no_page.fail_start_page_at = 1;
  // Each failure releases only what was already acquired: with no driver nothing exists to delete,
  // a refused document deletes the device context without end_doc, and a refused page ends the
  // document before deleting it. In all three cases no font has been created yet.
  const Case cases[] = {
      {"no driver", no_driver, {"create_dc"}, "Office: Druckertreiber nicht verfügbar"},
      {"document refused",
       no_doc,
       {"create_dc", "start_doc", "delete_dc"},
       "Office: StartDoc fehlgeschlagen"},
      {"page refused",
       no_page,
       {"create_dc", "start_doc", "start_page", "end_doc", "delete_dc"},
       "Office: StartPage fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RecordingDeviceContextFactory dcs(c.behaviour);
    const PrintResult result = print_test_page_at(dcs, "Office", march_fifth());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrintError::spooler(c.error));
    EXPECT_EQ(dcs.recording().ops(), c.ops);
  }
}

}  // namespace
}  // namespace quorvane::printing
