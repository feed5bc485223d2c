// Raw printing against a recording spooler: which calls are made, in which order, and what is
// released on each failure.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "printing/raw.hpp"
#include "support/capture_logger.hpp"
#include "support/recording_spooler.hpp"

namespace quorvane::printing {
namespace {

using testing::RecordingSpooler;
using testing::SpoolerBehaviour;

// The six bytes every table row prints; the "von 6 bytes" in the expected write errors comes from
// this length.
const std::vector<std::uint8_t> kData = {'^', 'X', 'A', '^', 'X', 'Z'};

// One table case: how the spooler should misbehave, the exact operations it must record, and the
// message that check_row compares with PrintError::spooler of it.
struct FailureRow {
  const char* what;
  SpoolerBehaviour behaviour;
  std::vector<std::string> ops;
  std::optional<std::string> error;  // nullopt: success
};

// A default SpoolerBehaviour changed by a captureless lambda, which converts to this function
// pointer, so each row sets only the fields it differs in.
SpoolerBehaviour with(void (*change)(SpoolerBehaviour&)) {
  SpoolerBehaviour b;
  change(b);
  return b;
}

// The sequence when the print goes through every step; rows whose failure does not stop the later
// steps expect it as well.
const std::vector<std::string> kAllOps = {"open_printer", "start_doc", "start_page",   "write",
                                          "end_page",     "end_doc",   "close_printer"};

// Read down the table, the expected ops show what is released after a failure. For example,
// start_page failing skips end_page but still runs end_doc and close_printer, while a refused
// write still runs all seven operations.
std::vector<FailureRow> rows() {
  return {
      {"success", {}, kAllOps, std::nullopt},
      {"printer cannot be opened",
       with([](SpoolerBehaviour& b) {
         // Only open_printer is recorded here, so there is no handle to close, and the spooler's
         // text follows "OpenPrinter 'Zebra': " unchanged.
         b.open_error = "Der Druckername ist ungültig. (0x80070709)";
       }),
       {"open_printer"},
       "OpenPrinter 'Zebra': Der Druckername ist ungültig. (0x80070709)"},
      {"document refused",
       with([](SpoolerBehaviour& b) { b.fail_start_doc = true; }),
       {"open_printer", "start_doc", "close_printer"},
       "StartDocPrinter fehlgeschlagen für 'Zebra'"},
      {"document refused with the spooler's reason",
       with([](SpoolerBehaviour& b) {
         b.fail_start_doc = true;
         // With error_text set, the message gains ": " and the text; the row above shows it ending
         // at the printer name without it.
         b.error_text = "abgewiesen (0x00000506)";
       }),
       {"open_printer", "start_doc", "close_printer"},
       "StartDocPrinter fehlgeschlagen für 'Zebra': abgewiesen (0x00000506)"},
      {"page refused",
       with([](SpoolerBehaviour& b) { b.fail_start_page = true; }),
       {"open_printer", "start_doc", "start_page", "end_doc", "close_printer"},
       "StartPagePrinter fehlgeschlagen"},
      {"write refused", with([](SpoolerBehaviour& b) { b.fail_write = true; }), kAllOps,
       "WritePrinter fehlgeschlagen: 0 von 6 bytes geschrieben"},
      {"write refused after part of the data", with([](SpoolerBehaviour& b) {
         b.fail_write = true;
         // The spooler claims 2 bytes were taken, and the message reports "2 von 6", so the count
         // comes from the spooler and not from the data length.
         b.written = 2;
       }),
       kAllOps, "WritePrinter fehlgeschlagen: 2 von 6 bytes geschrieben"},
      {"end page and close failing are not looked at", with([](SpoolerBehaviour& b) {
         // Failures of end_page and close_printer leave the result a success, and the full
         // sequence still runs.
         b.fail_end_page = true;
         b.fail_close = true;
       }),
       kAllOps, std::nullopt},
      // The spooler takes or refuses the data only when the document ends.
      {"document refused at its end", with([](SpoolerBehaviour& b) { b.fail_end_doc = true; }),
       kAllOps, "Zebra: EndDoc fehlgeschlagen"},
      {"document refused at its end with the spooler's reason", with([](SpoolerBehaviour& b) {
         b.fail_end_doc = true;
         b.error_text = "Format nicht unterstützt (0x0000040A)";
       }),
       kAllOps, "Zebra: EndDoc fehlgeschlagen: Format nicht unterstützt (0x0000040A)"},
      {"write refused, then the document as well", with([](SpoolerBehaviour& b) {
         b.fail_write = true;
         b.fail_end_doc = true;
         // When both fail, the write's message is kept and the spooler's reason is appended to it,
         // rather than the EndDoc message.
         b.error_text = "Verbindung verloren (0x00000502)";
       }),
       kAllOps,
       "WritePrinter fehlgeschlagen: 0 von 6 bytes geschrieben: Verbindung verloren (0x00000502)"},
  };
}

class RawPrintFailures : public ::testing::TestWithParam<FailureRow> {};

// The document held in a file of its own, as a fetched one is.
DocumentFile file_with(const std::vector<std::uint8_t>& bytes) {
  // EXPECT is used rather than ASSERT, because the ASSERT macros only compile in functions
  // returning void.
  auto file = DocumentFile::create(std::filesystem::temp_directory_path());
  EXPECT_TRUE(file) << file.error();
  EXPECT_EQ(
      file->append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), 0);
  return std::move(*file);
}

// Runs print_raw on one row from memory or from a file, then checks the recorded operations, that
// every handle was closed exactly once, and that the result matches the row.
void check_row(const FailureRow& row, bool from_file) {
  auto log = testing::CaptureLogger::install();
  RecordingSpooler spooler(row.behaviour);

  const PrintResult result = from_file ? print_raw(spooler, "Zebra", "Etikett 1", file_with(kData))
                                       : print_raw(spooler, "Zebra", "Etikett 1", kData);

  EXPECT_EQ(spooler.ops(), row.ops);
  EXPECT_EQ(spooler.open_handles(), 0u) << "a printer handle stayed open";
  EXPECT_EQ(spooler.bad_closes(), 0u) << "a handle was closed twice or never opened";
  // calls.front() is open_printer, whose record holds the handle it handed out; every later
  // operation must act on that same handle.
  const auto calls = spooler.calls();
  for (const auto& call : calls) {
    if (call.op != "open_printer") {
      EXPECT_EQ(call.handle, calls.front().handle) << call.op;
    }
  }
  if (row.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrintError::spooler(*row.error));
    // No success line may be logged on failure, even in the EndDoc rows where all bytes were
    // written.
    EXPECT_EQ(log->count("Raw-Druck erfolgreich"), 0u);
  } else {
    EXPECT_TRUE(result);
  }
}

TEST_P(RawPrintFailures, ReleaseWhatWasAcquiredInOrder) {
  // Each row runs twice, from a vector and from a DocumentFile, so both overloads must release in
  // the same order.
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "from memory");
    check_row(GetParam(), from_file);
  }
}

// Turns each row's description into the test name by replacing every non-alphanumeric character
// with '_', because gtest names allow only letters, digits and underscores. For example, "page
// refused" becomes "page_refused", so descriptions must stay unique after this mapping.
INSTANTIATE_TEST_SUITE_P(Table, RawPrintFailures, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FailureRow>& param) {
                           std::string name;
                           for (const char* p = param.param.what; *p; ++p) {
                             // The cast keeps std::isalnum defined for bytes above 0x7F, which
                             // would otherwise reach it as negative chars.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(RawPrint, HandsTheDocumentNameAndAllBytesToOneWrite) {
  auto log = testing::CaptureLogger::install();
  RecordingSpooler spooler;
  ASSERT_TRUE(print_raw(spooler, "Zebra ZD420", "Versand #17", kData));
  const auto calls = spooler.calls();
  ASSERT_EQ(calls.size(), kAllOps.size());
  // calls[0] is open_printer, calls[1] start_doc and calls[3] the single write, following kAllOps.
  EXPECT_EQ(calls[0].text, "Zebra ZD420");
  EXPECT_EQ(calls[1].text, "Versand #17");
  EXPECT_EQ(calls[3].size, kData.size());
  EXPECT_EQ(spooler.written_bytes(), kData);
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Info);
  EXPECT_EQ(lines[0].target, core::log::target::kZplRaw);
  EXPECT_EQ(lines[0].message, "Raw-Druck erfolgreich: 6 bytes an 'Zebra ZD420'");
}

// A fetched document goes from its file to the spooler a block at a time, never whole.
TEST(RawPrint, HandsADocumentFileOverInBlocks) {
  auto log = testing::CaptureLogger::install();
  // The data is two and a half blocks, so the writes are two full blocks and one half block.
  // Because the logged 2621440 is 2.5 blocks, kDocumentBlock is fixed at 1048576.
  std::vector<std::uint8_t> data(2 * kDocumentBlock + kDocumentBlock / 2);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  RecordingSpooler spooler;
  ASSERT_TRUE(print_raw(spooler, "Zebra", "Gross", file_with(data)));
  std::vector<std::size_t> writes;
  for (const auto& call : spooler.calls()) {
    if (call.op == "write") writes.push_back(call.size);
  }
  EXPECT_EQ(writes, (std::vector<std::size_t>{kDocumentBlock, kDocumentBlock, kDocumentBlock / 2}));
  EXPECT_TRUE(spooler.written_bytes() == data);
  EXPECT_TRUE(log->contains("Raw-Druck erfolgreich: 2621440 bytes an 'Zebra'"));
}

TEST(RawPrint, ReportsTheWrittenCountNotTheDataLength) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> written;
    const char* line;
  };
  // Empty data still runs all seven operations and logs 0 bytes. A write that reports 3 of 6 bytes
  // without failing counts as success, and the line shows 3.
  const Case cases[] = {
      {{}, std::nullopt, "Raw-Druck erfolgreich: 0 bytes an 'Zebra'"},
      {kData, 3, "Raw-Druck erfolgreich: 3 bytes an 'Zebra'"},
  };
  for (const auto& c : cases) {
    auto log = testing::CaptureLogger::install();
    SpoolerBehaviour behaviour;
    behaviour.written = c.written;
    RecordingSpooler spooler(behaviour);
    EXPECT_TRUE(print_raw(spooler, "Zebra", "Etikett", c.data));
    EXPECT_EQ(spooler.ops(), kAllOps);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
  }
}

TEST(RawPrint, RefusesDataTooLargeForTheSpoolersByteCount) {
  // Address space only: the bytes are never touched.
  constexpr std::size_t kSize = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  // PROT_NONE with MAP_NORESERVE takes address space without memory, and any read would fault, so
  // the check must happen before the bytes are touched.
  void* area =
      ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  RecordingSpooler spooler;
  const PrintResult result =
      print_raw(spooler, "Zebra", "Gross", {static_cast<const std::uint8_t*>(area), kSize});
  ::munmap(area, kSize);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "WritePrinter fehlgeschlagen: 0 von 4294967296 bytes geschrieben");
  // The size is refused before open_printer, so no handle exists to release.
  EXPECT_TRUE(spooler.ops().empty());
}

}  // namespace
}  // namespace quorvane::printing
