// Receipts and PDF documents printed through the real layers (poppler, cairo device contexts)
// onto the private cupsd's queues; the PDF each queue received is read back with pdfinfo and
// pdftotext.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/system_parts.hpp"
#include "platform/device_context.hpp"
#include "printing/backends.hpp"
#include "printing/dispatch.hpp"
#include "printing/document_file.hpp"
#include "printing/escpos.hpp"
#include "printing/pdf_print.hpp"
#include "support/capture_logger.hpp"
#include "support/cups_sandbox.hpp"
#include "support/receipt_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::printing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CupsSandbox;
using testing::kLabelQueue;
using testing::kOfficeQueue;

// Prints receipts and PDFs through the real printing backends onto the shared sandbox print
// server, then checks what each queue received, reading PDFs back with pdfinfo and pdftotext
// through popen. For each test the fixture resets every sandbox queue, installs a fresh capture
// logger, and builds backends with a temp folder inside a scratch folder and a 400 ms removal
// delay. HeldRemovals swaps in its own removal timer, so a test can inspect temp files before
// their removals run. TearDown releases the held removals and waits up to 3 s for the temp folder
// to empty. Small helpers fold whitespace in extracted text, list the files below a folder and
// poll until a folder is empty.
std::vector<std::uint8_t> read_fixture(std::string_view name) {
  std::ifstream in(fs::path(QUORVANE_FIXTURES_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  // A view over the string's bytes, with no copy; it is valid only while s's storage lives.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Output of a poppler-utils tool run on the given PDF bytes.
std::string run_on_pdf(const fs::path& scratch, const std::string& tool, const std::string& pdf) {
  // Every call overwrites the same received.pdf in the scratch folder. "-" sends the tool's text
  // to stdout, stderr is discarded, and a failed popen yields an empty string.
  const fs::path file = scratch / "received.pdf";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
  const std::string command = fmt::format("{} '{}' - 2>/dev/null", tool, file.string());
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Returns -1 when pdfinfo prints no "Pages:" line, for example on an unreadable file, so a
// comparison with any real page count fails.
int page_count(const fs::path& scratch, const std::string& pdf) {
  // pdfinfo takes no "-" output argument; it prints to stdout anyway.
  const fs::path file = scratch / "received.pdf";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
  std::string out;
  if (FILE* p = ::popen(fmt::format("pdfinfo '{}' 2>/dev/null", file.string()).c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  std::smatch m;
  return std::regex_search(out, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

// Non-empty lines, white space runs folded to one blank.
std::vector<std::string> folded(const std::vector<std::string>& text) {
  std::vector<std::string> lines;
  for (std::string line : text) {
    // Each run of whitespace or form feeds (pdftotext separates pages with form feeds) becomes one
    // blank, and the outer blanks are then trimmed. For example, "  Summe   EUR 3,30 " becomes
    // "Summe EUR 3,30".
    line = std::regex_replace(line, std::regex("[\\s\\f]+"), " ");
    if (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The lines of pdftotext's output, folded. pdftotext leaves out what lies beyond the page.
std::vector<std::string> text_lines(const fs::path& scratch, const std::string& pdf) {
  std::istringstream in(run_on_pdf(scratch, "pdftotext -layout", pdf));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return folded(lines);
}

// Every regular file below folder.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // An error from construction or increment ends the loop and returns what was found so far; a
  // missing folder gives an empty list.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// A folder that does not exist counts as empty.
bool becomes_empty(const fs::path& folder, std::chrono::milliseconds timeout) {
  const auto empty = [&] {
    std::error_code ec;
    // For a missing folder is_empty sets ec and returns false, so "|| ec" counts it as empty.
    return fs::is_empty(folder, ec) || ec;
  };
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a folder that empties at the very end still counts.
  return empty();
}

// The attempts' removals, held until the test has looked at the files they would remove. The
// prints run on the test's thread, and so do their removals' hand-overs.
class HeldRemovals {
 public:
  void hold(Backends& backends) {
    // The removal is recorded with its delay instead of being scheduled, so nothing is removed
    // before release().
    backends.removal_timer = [this](std::chrono::milliseconds delay,
                                    std::function<void()> removal) {
      delays_.push_back(delay);
      removals_.push_back(std::move(removal));
    };
  }
  const std::vector<std::chrono::milliseconds>& delays() const { return delays_; }
  void release() {
    // std::exchange empties removals_ before running them, so a second release runs nothing twice.
    // delays_ stays as recorded.
    for (auto& removal : std::exchange(removals_, {})) removal();
  }
  // Removals still held when the object dies run then, so no held temp file outlives it.
  ~HeldRemovals() { release(); }

 private:
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> removals_;
};

class EscposPdfPrint : public ::testing::Test {
 protected:
  // The sandbox is shared by the whole suite and is started once here.
  static void SetUpTestSuite() { CupsSandbox::shared(); }

  void SetUp() override {
    auto& sandbox = CupsSandbox::shared();
    ASSERT_TRUE(sandbox.running()) << sandbox.error();
    // Queues are reset because earlier tests in the suite used the same sandbox.
    sandbox.reset_all();
    log_ = testing::CaptureLogger::install();
    backends_ = ::quorvane::app::make_printing_backends();
    backends_.temp_folder = scratch_ / "temp";
    // A test that checks recorded delays expects exactly this 400 ms.
    backends_.temp_file_removal_delay = 400ms;
  }

  void TearDown() override {
    // Held removals run first, so the wait below only has to cover removals already scheduled on
    // their own.
    held_.release();
    // Removal threads of this test may still be waiting.
    becomes_empty(backends_.temp_folder, 3s);
  }

  // The PDF of the queue's only job, after it completed.
  std::string received(std::string_view queue, std::string_view job_name) {
    auto& sandbox = CupsSandbox::shared();
    EXPECT_TRUE(sandbox.wait_for_jobs(queue, 1));
    const auto jobs = sandbox.jobs(queue);
    // On any other job count it returns an empty string, so later checks fail instead of touching
    // jobs[0].
    if (jobs.size() != 1) {
      ADD_FAILURE() << jobs.size() << " jobs on " << queue;
      return {};
    }
    EXPECT_EQ(jobs[0].state, testing::kJobCompleted);
    EXPECT_EQ(jobs[0].name, job_name);
    return jobs[0].bytes;
  }

  std::int32_t lines_per_page(std::string_view queue) {
    // A device context for the queue supplies the vertical DPI and page height that escpos_layout
    // turns into lines per page.
    const auto dc = backends_.device_contexts->create(queue);
    const auto caps = dc.value()->caps();
    return escpos_layout(caps.dpi_y, caps.page_h)->lines_per_page;
  }

  std::shared_ptr<testing::CaptureLogger> log_;
  testing::ScratchFolder scratch_{"quorvane-pdftest"};
  Backends backends_;
  HeldRemovals held_;
};

TEST_F(EscposPdfPrint, ReceiptPrintsItsLinesInOrder) {
  const auto data = read_fixture("receipt.escpos");
  // Printed as kind "escpos" on the label queue; one page with the six text lines in order must
  // arrive.
  ASSERT_TRUE(print_document(backends_, kLabelQueue, "Bon 17", data, "escpos"));

  const std::string pdf = received(kLabelQueue, "Bon 17");
  EXPECT_EQ(page_count(scratch_.path(), pdf), 1);
  const std::vector<std::string> expected = {"Bäckerei Müller",   "Hauptstr. 1, 12345 Musterstadt",
                                             "2 x Brötchen 0,80", "1 x Kaffee 2,50",
                                             "Summe EUR 3,30",    "Danke für Ihren Einkauf!"};
  EXPECT_EQ(text_lines(scratch_.path(), pdf), expected);
  EXPECT_TRUE(log_->contains("ESC/POS Parser: 8 Zeilen extrahiert aus 236 bytes"));
  EXPECT_TRUE(log_->contains(
      fmt::format("ESC/POS via GDI erfolgreich gedruckt: 8 Zeilen auf '{}'", kLabelQueue)));
}

// Receipts as five kinds of point-of-sale software send them, 48 columns each: on an 80 mm roll
// with a driver every letter and price is on the paper, and on a raw queue every byte arrives
// as it was sent.
TEST_F(EscposPdfPrint, ReceiptsOfEveryKindPrintTheirTextOnTheRollAndTheirBytesRaw) {
  constexpr std::string_view kRoll = "Kasse_80mm";
  constexpr std::string_view kRaw = "Kasse_Roh";
  auto& sandbox = CupsSandbox::shared();
  // A roll queue at 203 dpi with 80x297 mm media, and a raw queue that passes the bytes on
  // unchanged.
  ASSERT_TRUE(sandbox.add_roll_queue(kRoll, 203, "Custom.80x297mm"));
  ASSERT_TRUE(sandbox.add_raw_queue(kRaw));
  const auto receipts = testing::receipt_fixtures();
  ASSERT_EQ(receipts.size(), 5u);
  for (const auto& receipt : receipts) {
    SCOPED_TRACE(receipt.kind);
    // Both queues are reset for each receipt, so received() finds exactly one job.
    sandbox.reset(kRoll);
    sandbox.reset(kRaw);
    ASSERT_TRUE(print_document(backends_, kRoll, "Bon", bytes(receipt.bytes), "escpos"));
    const std::string pdf = received(kRoll, "Bon");
    EXPECT_EQ(page_count(scratch_.path(), pdf), 1);
    // The extracted text must equal the fixture's own lines, folded the same way.
    EXPECT_EQ(text_lines(scratch_.path(), pdf), folded(receipt.lines));

    ASSERT_TRUE(print_document(backends_, kRaw, "Bon", bytes(receipt.bytes), "escpos"));
    ASSERT_TRUE(sandbox.wait_for_jobs(kRaw, 1));
    // A plain == keeps the binary buffers out of the failure message.
    EXPECT_TRUE(sandbox.read_output(kRaw) == receipt.bytes) << "the bytes were changed";
  }
}

TEST_F(EscposPdfPrint, PagesFollowTheLinesPerPage) {
  const std::int32_t per_page = lines_per_page(kOfficeQueue);
  // More than 10 lines per page keeps the three cases apart.
  ASSERT_GT(per_page, 10);
  auto receipt = [](std::int32_t lines) {
    std::string data = "\x1b@";
    // Three-digit numbers ("Zeile 001") let the first and last extracted lines prove order and
    // completeness.
    for (std::int32_t k = 1; k <= lines; ++k) data += fmt::format("Zeile {:03}\n", k);
    return data;
  };
  struct Case {
    std::int32_t lines;
    int pages;
  };
  // With 60 lines per page, for example, the cases print 60, 61 and 121 lines and expect 1, 2 and
  // 3 pages.
  for (const Case c : {Case{per_page, 1}, Case{per_page + 1, 2}, Case{2 * per_page + 1, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.lines << " lines, " << per_page << " per page");
    CupsSandbox::shared().reset(kOfficeQueue);
    ASSERT_TRUE(
        print_document(backends_, kOfficeQueue, "Liste", bytes(receipt(c.lines)), "escpos"));
    const std::string pdf = received(kOfficeQueue, "Liste");
    EXPECT_EQ(page_count(scratch_.path(), pdf), c.pages);
    const auto lines = text_lines(scratch_.path(), pdf);
    // Every line must survive page breaks, so the count of extracted lines equals the count
    // printed.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
    EXPECT_EQ(lines.front(), "Zeile 001");
    EXPECT_EQ(lines.back(), fmt::format("Zeile {:03}", c.lines));
  }
}

TEST_F(EscposPdfPrint, ThreePagePdfPrintsThreePages) {
  const auto data = read_fixture("three_pages.pdf");
  // The job name with a slash is used as the queue job's name unchanged; only the temp file name
  // is cleaned.
  ASSERT_TRUE(print_document(backends_, kOfficeQueue, "Rechnung 2024/001", data, "pdf"));

  const std::string pdf = received(kOfficeQueue, "Rechnung 2024/001");
  EXPECT_EQ(page_count(scratch_.path(), pdf), 3);
  EXPECT_TRUE(log_->contains("PDF geladen: 3 Seiten"));
  EXPECT_TRUE(log_->contains("Drucker: 300x300 DPI, "));
  EXPECT_TRUE(log_->contains("Seite 2: 794x1123 DIPs -> 2480x3507 px"));
  EXPECT_TRUE(log_->contains("PDF erfolgreich gedruckt: 3 Seiten"));
}

// A fetched document is kept in a file: the PDF renderer gets that file itself under the
// attempt's name (no copy of the bytes), once per copy, and the names go as usual.
TEST_F(EscposPdfPrint, ADocumentFileIsPrintedUnderTheAttemptsNameWithoutACopy) {
  // Removals are held, so each copy's temp file can still be seen after print_document returns.
  held_.hold(backends_);
  ASSERT_TRUE(make_temp_folder(backends_.temp_folder));
  auto document = DocumentFile::create(backends_.temp_folder);
  ASSERT_TRUE(document) << document.error();
  const auto data = read_fixture("three_pages.pdf");
  // append returns 0 on success.
  ASSERT_EQ(
      document->append(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
      0);
  struct stat own {};
  // The document's inode is what every temp file for a copy must share.
  ASSERT_EQ(::fstat(document->fd(), &own), 0);
  // The document file itself has no name: nothing is left of it should the program die.
  EXPECT_TRUE(files_below(backends_.temp_folder).empty());

  std::set<fs::path> seen;
  for (int copy = 1; copy <= 2; ++copy) {
    ASSERT_TRUE(print_document(backends_, kOfficeQueue, "Rechnung 2024/001", *document, "pdf"));
    std::vector<fs::path> fresh;
    // seen keeps the files from earlier copies, so fresh holds only the file this copy added.
    for (const auto& file : files_below(backends_.temp_folder)) {
      if (seen.insert(file).second) fresh.push_back(file);
    }
    ASSERT_EQ(fresh.size(), 1u) << "copy " << copy;
    for (const auto& file : fresh) {
      // The slash is dropped from "Rechnung 2024/001" and ".pdf" is appended.
      EXPECT_EQ(file.filename(), "Rechnung 2024001.pdf");
      struct stat linked {};
      ASSERT_EQ(::stat(file.c_str(), &linked), 0);
      // The same inode means the temp file is a hard link to the document file, not a copy of its
      // bytes.
      EXPECT_EQ(linked.st_ino, own.st_ino) << file;
    }
  }
  auto& sandbox = CupsSandbox::shared();
  ASSERT_TRUE(sandbox.wait_for_jobs(kOfficeQueue, 2));
  for (const auto& job : sandbox.jobs(kOfficeQueue))
    EXPECT_EQ(page_count(scratch_.path(), job.bytes), 3);
  // One removal was scheduled per copy, each with the 400 ms delay.
  EXPECT_EQ(held_.delays(), std::vector<std::chrono::milliseconds>(2, 400ms));
  held_.release();
  // Once the removals run, nothing is left below the temp folder.
  EXPECT_TRUE(files_below(backends_.temp_folder).empty());
}

TEST_F(EscposPdfPrint, BytesThatAreNoPdfFailInLoadingAndTheFileStillGoes) {
  held_.hold(backends_);
  const PrintResult result =
      print_document(backends_, kOfficeQueue, "Kaputt.txt", bytes("Hallo Welt"), "PDF");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, PrintError::Kind::SpoolerError);
  EXPECT_TRUE(result.error().text.starts_with("PDF load: ")) << result.error().text;

  const auto files = files_below(backends_.temp_folder);
  ASSERT_EQ(files.size(), 1u);
  // The dot of "Kaputt.txt" is dropped and ".pdf" appended; the file exists until its held removal
  // runs.
  EXPECT_EQ(files[0].filename(), "Kaputttxt.pdf");
  held_.release();
  EXPECT_TRUE(files_below(backends_.temp_folder).empty());
  EXPECT_TRUE(CupsSandbox::shared().jobs(kOfficeQueue).empty());
}

TEST_F(EscposPdfPrint, PrinterWithoutDriverFailsAfterLoading) {
  const auto data = read_fixture("one_page.pdf");
  // print_pdf is called directly with a queue the sandbox does not have, so loading succeeds and
  // the driver step fails.
  const PrintResult result = print_pdf(backends_, "Kein_Drucker", "Lieferschein", data);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::spooler("Kein_Drucker: Druckertreiber nicht verfügbar"));
  EXPECT_TRUE(log_->contains("PDF geladen: 1 Seiten"));
  // Removals are not held here, so the 400 ms removal empties the folder within the 3 s wait.
  EXPECT_TRUE(becomes_empty(backends_.temp_folder, 3s));
}

TEST_F(EscposPdfPrint, TempFilesAreNamedAfterTheJobUniquePerAttemptAndRemoved) {
  const auto data = read_fixture("one_page.pdf");
  held_.hold(backends_);
  // Slash, colon and dots are dropped while blanks and ü stay; a name with nothing left becomes
  // "print"; 80 x's are cut to 50; ".pdf" is always appended.
  const std::pair<std::string, std::string> cases[] = {
      {"Rechnung 2024/001: Müller.pdf", "Rechnung 2024001 Müllerpdf.pdf"},
      {"Lieferschein 12.03.", "Lieferschein 1203.pdf"},
      {"###", "print.pdf"},
      {std::string(80, 'x'), std::string(50, 'x') + ".pdf"},
  };
  // A printer without driver: the attempt stops right after loading, long before the removal.
  const std::string printer = "Kein_Drucker";
  std::set<std::string> expected;
  for (const auto& [job, file] : cases) {
    EXPECT_FALSE(print_pdf(backends_, printer, job, data)) << job;
    expected.insert(file);
  }
  // Two copies of the same job at the same time do not share a path.
  EXPECT_FALSE(print_pdf(backends_, printer, "###", data));

  std::multiset<std::string> names;
  std::set<fs::path> folders;
  for (const auto& f : files_below(backends_.temp_folder)) {
    names.insert(f.filename().string());
    folders.insert(f.parent_path());
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.count("print.pdf"), 2u);
  // One folder per attempt: four cases plus the repeat make five.
  EXPECT_EQ(folders.size(), 5u);
  // Each attempt's folder lies directly inside the temp folder.
  for (const auto& folder : folders) EXPECT_EQ(folder.parent_path(), backends_.temp_folder);

  held_.release();
  // The released removals take the folders along with the files.
  EXPECT_TRUE(fs::is_empty(backends_.temp_folder));
}

// The temp folder, deleted while the program runs or replaced by a link, comes back as a folder
// only this user can enter, and the job prints; the link's target is not written to.
TEST_F(EscposPdfPrint, TempFolderDeletedOrPlantedIsMadeAgainPrivate) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* line;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove_all(backends_.temp_folder); },
       "fehlte und wurde neu angelegt (nur für diesen Benutzer)"},
      {"planted link",
       [&] {
         fs::remove_all(backends_.temp_folder);
         fs::create_directory_symlink(elsewhere, backends_.temp_folder);
       },
       "war nicht vertrauenswürdig (ein symbolischer Link) und wurde durch einen neuen privaten "
       "Ordner ersetzt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CupsSandbox::shared().reset_all();
    // The folder is made first and then spoiled, so the print meets a folder that changed after
    // creation.
    ASSERT_TRUE(make_temp_folder(backends_.temp_folder));
    c.spoil();
    // A fresh logger per case means contains() sees only this case's lines.
    log_ = testing::CaptureLogger::install();
    ASSERT_TRUE(print_pdf(backends_, kOfficeQueue, "Beleg", read_fixture("one_page.pdf")));
    EXPECT_TRUE(log_->contains(c.line));
    struct stat st {};
    // lstat does not follow a link, so this checks the path itself.
    ASSERT_EQ(::lstat(backends_.temp_folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Permission bits must be exactly 0700, owner only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The old link's target must not have received any file.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(received(kOfficeQueue, "Beleg").empty());
    // The removal is not held here, so the folder empties on its own after the delay.
    EXPECT_TRUE(becomes_empty(backends_.temp_folder, 3s));
  }
}

TEST_F(EscposPdfPrint, TempFolderThatCannotBeCreated) {
  const fs::path blocker = scratch_ / "blocker";
  // blocker is a regular file, so blocker/temp cannot become a directory.
  std::ofstream(blocker) << "x";
  backends_.temp_folder = blocker / "temp";
  const PrintResult result =
      print_pdf(backends_, kOfficeQueue, "Beleg", read_fixture("one_page.pdf"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::spooler("Temp dir: Not a directory (os error 20)"));
  // The usual temp folder is restored before TearDown waits on backends_.temp_folder.
  backends_.temp_folder = scratch_ / "temp";
}

}  // namespace
}  // namespace quorvane::printing
