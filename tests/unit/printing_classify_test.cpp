// Classification of spooler entries and the printer list built from them.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "platform/cups_client.hpp"
#include "printing/classify.hpp"
#include "printing/discovery.hpp"
#include "support/capture_logger.hpp"
#include "support/recording_spooler.hpp"

namespace quorvane::printing {
namespace {

// A raw spooler entry (optional name, driver and port, plus attribute bits), the spooler's default
// name, and the flags that classification must derive from them.
struct ClassifyCase {
  const char* what;
  std::optional<std::string> name;
  std::optional<std::string> driver;
  std::optional<std::string> port;
  std::uint32_t attributes;
  std::optional<std::string> default_name;
  bool network;
  bool thermal;
  bool is_default;
};

// Network is decided by the port starting with two backslashes, containing upper-case IP_ or being
// an upper-case WSD port, or by attribute bit 0x10. An absent port counts as not matching. Thermal
// is decided by zebra, dymo, brother, tsc or thermal anywhere in the name, ignoring ASCII case, so
// "Mitsch" matches. Otherwise zpl in the driver decides; the name alone with zpl and the driver
// alone with a thermal word do not. Default requires equality byte for byte, and an absent name
// compares as empty.
const ClassifyCase kCases[] = {
    // Network: the first rule that holds decides; all case-sensitive.
    {"share path", "Office", "PCL6", R"(\\server\office)", 0, {}, true, false, false},
    {"two backslashes only", "Office", "PCL6", R"(\\)", 0, {}, true, false, false},
    {"one backslash", "Office", "PCL6", R"(\server\office)", 0, {}, false, false, false},
    {"backslashes not at the start", "Office", "PCL6", R"(x\\server)", 0, {}, false, false, false},
    {"standard TCP/IP port", "Office", "PCL6", "IP_192.168.1.20", 0, {}, true, false, false},
    {"IP_ inside the port", "Office", "PCL6", "MY_IP_PORT", 0, {}, true, false, false},
    {"ip_ in lower case", "Office", "PCL6", "ip_192.168.1.20", 0, {}, false, false, false},
    {"web services port", "Office", "PCL6", "WSD-5f1c", 0, {}, true, false, false},
    {"wsd in lower case", "Office", "PCL6", "wsd-5f1c", 0, {}, false, false, false},
    {"network attribute bit", "Office", "PCL6", "USB001", 0x10, {}, true, false, false},
    {"network bit among others",
     "Office",
     "PCL6",
     "USB001",
     0x10 | 0x04 | 0x200,
     {},
     true,
     false,
     false},
    {"other attribute bits", "Office", "PCL6", "USB001", 0x04 | 0x40, {}, false, false, false},
    {"local port", "Office", "PCL6", "LPT1:", 0, {}, false, false, false},
    {"absent port", "Office", "PCL6", std::nullopt, 0, {}, false, false, false},
    {"absent port, network bit", "Office", "PCL6", std::nullopt, 0x10, {}, true, false, false},

    // Thermal: the five words anywhere in the name, any case; else zpl in the driver.
    {"zebra", "Zebra ZD420", "Generic", "USB001", 0, {}, false, true, false},
    {"ZEBRA in capitals", "ZEBRA-GK420d", "Generic", "USB001", 0, {}, false, true, false},
    {"dymo", "DYMO LabelWriter 450", "Generic", "USB001", 0, {}, false, true, false},
    {"brother", "Brother QL-820NWB", "Generic", "USB001", 0, {}, false, true, false},
    {"tsc", "TSC TTP-244 Pro", "Generic", "USB001", 0, {}, false, true, false},
    {"thermal", "Kitchen ThErMaL 80mm", "Generic", "USB001", 0, {}, false, true, false},
    {"tsc inside another word", "Mitsch Drucker", "Generic", "USB001", 0, {}, false, true, false},
    {"word after non-ASCII text",
     "Étiquettes ZEBRA",
     "Generic",
     "USB001",
     0,
     {},
     false,
     true,
     false},
    {"fullwidth letters are not the word",
     "\xEF\xBC\xBA\xEF\xBC\xA5\xEF\xBC\xA2\xEF\xBC\xB2\xEF\xBC\xA1",
     "Generic",
     "USB001",
     0,
     {},
     false,
     false,
     false},
    {"zpl in the driver", "Label 1", "Generic ZPL II", "USB001", 0, {}, false, true, false},
    {"zpl in the driver, mixed case", "Label 1", "zPl driver", "USB001", 0, {}, false, true, false},
    {"zpl in the name only", "ZPL Office", "PCL6", "USB001", 0, {}, false, false, false},
    {"thermal word in the driver only",
     "Label 1",
     "Zebra Driver",
     "USB001",
     0,
     {},
     false,
     false,
     false},
    {"absent driver", "Office", std::nullopt, "USB001", 0, {}, false, false, false},
    {"absent name, zpl driver", std::nullopt, "ZPL", "USB001", 0, {}, false, true, false},

    // Default: byte for byte.
    {"default", "Office", "PCL6", "USB001", 0, "Office", false, false, true},
    {"default differs in case", "Office", "PCL6", "USB001", 0, "office", false, false, false},
    {"default with a trailing blank", "Office", "PCL6", "USB001", 0, "Office ", false, false,
     false},
    {"default is a prefix", "Office", "PCL6", "USB001", 0, "Off", false, false, false},
    {"no default", "Office", "PCL6", "USB001", 0, std::nullopt, false, false, false},
    {"absent name, empty default", std::nullopt, "PCL6", "USB001", 0, "", false, false, true},
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, FollowsTheRules) {
  const ClassifyCase& c = GetParam();
  // The braced list builds the spooler entry in the order name, driver, port, attributes; absent
  // texts must come out as empty strings in the Printer.
  const Printer p = classify_printer({c.name, c.driver, c.port, c.attributes}, c.default_name);
  EXPECT_EQ(p.name, c.name.value_or(""));
  EXPECT_EQ(p.driver, c.driver.value_or(""));
  EXPECT_EQ(p.port, c.port.value_or(""));
  EXPECT_EQ(p.is_network, c.network);
  EXPECT_EQ(p.is_default, c.is_default);
  EXPECT_TRUE(p.capabilities.pdf);
  EXPECT_TRUE(p.capabilities.raw);
  EXPECT_EQ(p.capabilities.zpl, c.thermal);
  EXPECT_EQ(p.capabilities.escpos, c.thermal);
  // For ordinary queues pdf and raw always hold, zpl and escpos follow the thermal test, and dpi
  // is 203 for thermal printers and 300 otherwise.
  EXPECT_EQ(p.capabilities.dpi, c.thermal ? 203u : 300u);
}

INSTANTIATE_TEST_SUITE_P(Entries, Classify, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClassifyCase>& param) {
                           std::string name;
                           // The same mapping to letters, digits and '_' as in the other suites,
                           // because GoogleTest rejects other characters in parameter names.
                           for (const char* p = param.param.what; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A queue without a driver prints the device's own languages and nothing drawn.
TEST(Classify, RawOnlyQueueTakesZplEscposAndRawButNoPdf) {
  struct Case {
    const char* name;
    std::uint32_t attributes;
    PrinterCapabilities caps;
  };
  // With the same driver, bit 0x1000 alone decides raw-only: pdf is switched off and zpl and
  // escpos are switched on even for a non-thermal name, while dpi still follows the name, giving
  // 203 for Zebra_Roh. Bit 0x10 without 0x1000 gives an ordinary network queue.
  const Case cases[] = {
      {"Kasse", 0x1000, {.pdf = false, .zpl = true, .escpos = true, .raw = true, .dpi = 300}},
      {"Zebra_Roh", 0x1000, {.pdf = false, .zpl = true, .escpos = true, .raw = true, .dpi = 203}},
      {"Kasse",
       0x1000 | 0x10,
       {.pdf = false, .zpl = true, .escpos = true, .raw = true, .dpi = 300}},
      {"Kasse", 0x10, {.pdf = true, .zpl = false, .escpos = false, .raw = true, .dpi = 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.attributes);
    const Printer p = classify_printer(
        {c.name, std::string(platform::cups::kRawQueueModel), "socket://10.0.0.9", c.attributes},
        std::nullopt);
    EXPECT_EQ(p.capabilities, c.caps);
  }
  // With a different driver text the 0x1000 bit still yields a raw-only queue, and the JSON shows
  // the fixed key order.
  EXPECT_EQ(
      boost::json::serialize(
          classify_printer({"Kasse", "Local Raw Printer", "usb://x", 0x1000}, {}).to_json()),
      R"({"name":"Kasse","driver":"Local Raw Printer","port":"usb://x","is_default":false,)"
      R"("is_network":false,"capabilities":{"pdf":false,"zpl":true,"escpos":true,"raw":true,"dpi":300}})");
}

TEST(Utf8Lossy, ReplacesEachIllFormedPartWithOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Each ill-formed part becomes exactly one U+FFFD. A truncated sequence is one part, even when a
  // valid byte follows it. Bytes that can never begin a valid sequence each count separately,
  // which is why the overlong, surrogate and out-of-range inputs give two, three and four
  // replacements. Embedded NUL bytes are valid and kept.
  const Case cases[] = {
      {"Zebra", "Zebra"},
      {"B\xC3\xBCro \xE2\x80\x94 Etiketten \xF0\x9F\x96\xA8",
       "B\xC3\xBCro \xE2\x80\x94 Etiketten \xF0\x9F\x96\xA8"},
      {"Zebra\xFF", "Zebra" + r},
      {"\xC3", r},      // truncated two-byte character
      {"\xE2\x80", r},  // truncated three-byte character, one part
      {"\xE2\x80x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(core::utf8_lossy(c.in), c.out) << c.in;
}

TEST(PrinterJson, WritesKeysInOrderAndEscapesTexts) {
  Printer p;
  p.name = "B\xC3\xBCro \"2\"";
  p.driver = "ZPL\\II";
  p.port = "\\\\srv\\q";
  p.is_default = true;
  p.is_network = true;
  p.capabilities = capabilities_for(true);
  // Keys come out as name, driver, port, is_default, is_network, capabilities. Non-ASCII text
  // stays as raw UTF-8, and only quotes and backslashes are escaped.
  EXPECT_EQ(
      boost::json::serialize(p.to_json()),
      R"({"name":"Büro \"2\"","driver":"ZPL\\II","port":"\\\\srv\\q","is_default":true,)"
      R"("is_network":true,"capabilities":{"pdf":true,"zpl":true,"escpos":true,"raw":true,"dpi":203}})");
}

TEST(CupsDeviceUri, NetworkSchemesAreNetwork) {
  struct Case {
    const char* uri;
    bool network;
  };
  const Case cases[] = {
      {"ipp://printer.local/ipp/print", true},
      {"ipps://printer.local:443/ipp/print", true},
      {"http://10.0.0.5:631/ipp", true},
      {"https://10.0.0.5/ipp", true},
      {"socket://10.0.0.7:9100", true},
      {"lpd://10.0.0.8/queue", true},
      {"smb://server/share", true},
      {"dnssd://Office._ipp._tcp.local/", true},
      {"IPP://PRINTER/ipp", true},
      {"file:///tmp/out.prn", false},
      {"usb://Zebra/ZD420?serial=1", false},
      {"parallel:/dev/lp0", false},
      {"ipp", false},
      {"", false},
      {"socketx://host", false},
      {"cups-pdf:/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::cups::is_network_uri(c.uri), c.network) << c.uri;
}

class ListPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLogger::install();
    backends_.spooler = spooler_;
  }
  // Each spooler line is formatted as "LEVEL message", so a test compares the level and the text
  // together.
  std::vector<std::string> spooler_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      if (line.target == core::log::target::kSpooler) {
        out.push_back(std::string(core::log::level_name(line.level)) + " " + line.message);
      }
    }
    return out;
  }

  std::shared_ptr<testing::CaptureLogger> log_;
  std::shared_ptr<testing::RecordingSpooler> spooler_ =
      std::make_shared<testing::RecordingSpooler>();
  Backends backends_;
};

TEST_F(ListPrinters, KeepsTheSpoolersOrderAndDuplicatesAndMarksTheDefault) {
  // The spooler reports its entries and then the default name; Alpha appears twice on purpose, and
  // its first entry has neither a driver nor a port.
  spooler_->behaviour().printers = {{{{"Zebra_ZD420"}, {"ZPL"}, {"usb://zebra"}, 0},
                                     {{"Office"}, {"PCL6"}, {"IP_10.0.0.5"}, 0},
                                     {{"Alpha"}, std::nullopt, std::nullopt, 0x10},
                                     {{"Alpha"}, {"PCL6"}, {"LPT1:"}, 0}},
                                    "Office"};
  const auto printers = list_printers(backends_);
  ASSERT_EQ(printers.size(), 4u);
  EXPECT_EQ(printers[0].name, "Zebra_ZD420");
  EXPECT_TRUE(printers[0].capabilities.zpl);
  EXPECT_EQ(printers[1].name, "Office");
  EXPECT_TRUE(printers[1].is_default);
  EXPECT_TRUE(printers[1].is_network);
  EXPECT_EQ(printers[2].name, "Alpha");
  EXPECT_EQ(printers[2].driver, "");
  EXPECT_EQ(printers[2].port, "");
  EXPECT_TRUE(printers[2].is_network);
  EXPECT_EQ(printers[3].name, "Alpha");
  EXPECT_FALSE(printers[3].is_network);
  int defaults = 0;
  for (const auto& p : printers) defaults += p.is_default;
  EXPECT_EQ(defaults, 1);
  // A successful listing writes no spooler log lines.
  EXPECT_TRUE(spooler_lines().empty());
}

TEST_F(ListPrinters, WithoutDefaultNoRecordIsTheDefault) {
  spooler_->behaviour().printers = {{{{"Office"}, {"PCL6"}, {"USB001"}, 0}}, std::nullopt};
  const auto printers = list_printers(backends_);
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_FALSE(printers[0].is_default);
  EXPECT_TRUE(spooler_lines().empty());
}

TEST_F(ListPrinters, FailuresGiveAnEmptyListAndTheirLogLine) {
  using Kind = platform::EnumPrintersError::Kind;
  const std::string unreachable =
      "Drucksystem nicht erreichbar: CUPS antwortet nicht unter /run/cups.sock (0x00000502)";
  struct Case {
    platform::EnumPrintersError error;
    std::string line;
    // What list_reachable_printers says: no error but an empty list, or the spooler's text.
    std::optional<std::string> reachable_error;
  };
  // Every error kind yields an empty list and exactly one spooler log line at the level shown.
  // list_reachable_printers reports only Unreachable as an error carrying the spooler's text, and
  // turns the other kinds into an empty successful list.
  const Case cases[] = {
      {{Kind::NoneOrSizingFailed}, "WARN No printers found or EnumPrintersW failed", std::nullopt},
      {{Kind::EnumerationFailed}, "ERROR EnumPrintersW failed", std::nullopt},
      {{Kind::Unreachable, unreachable}, "WARN " + unreachable, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_->clear();
    spooler_->behaviour().enum_error = c.error;
    EXPECT_TRUE(list_printers(backends_).empty());
    EXPECT_EQ(spooler_lines(), std::vector<std::string>{c.line});
    const auto reachable = list_reachable_printers(backends_);
    if (c.reachable_error) {
      ASSERT_FALSE(reachable);
      EXPECT_EQ(reachable.error(), *c.reachable_error);
    } else {
      ASSERT_TRUE(reachable);
      EXPECT_TRUE(reachable->empty());
    }
  }
}

}  // namespace
}  // namespace quorvane::printing
