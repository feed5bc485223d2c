// What a job's failure says when the print system is away, when a queue refuses jobs or when a
// queue has no driver for what Quorvane draws; against the process's private cupsd and the real
// printing backends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/system_parts.hpp"
#include "platform/cups_client.hpp"
#include "platform/device_context.hpp"
#include "printing/backends.hpp"
#include "printing/discovery.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"
#include "support/capture_logger.hpp"
#include "support/cups_sandbox.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRawQueue = "Roh_Etiketten";

std::string fixture(std::string_view name) {
  std::ifstream in(fs::path(QUORVANE_FIXTURES_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One document by one of the four ways of printing; "test page" prints the test page.
struct Route {
  std::string_view what;
  std::string_view type;
  std::string data;
};

std::vector<Route> routes() {
  return {{"zpl", "zpl", "^XA^FDQuorvane^FS^XZ"},
          {"escpos", "escpos", fixture("receipt.escpos")},
          {"pdf", "pdf", fixture("one_page.pdf")},
          {"test page", "", ""}};
}

class PrintErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CupsSandbox::shared(); }

  void SetUp() override {
    cups_ = &CupsSandbox::shared();
    ASSERT_TRUE(cups_->running()) << cups_->error();
    cups_->reset_all();
    log_ = CaptureLogger::install();
    backends_ = app::make_printing_backends();
    backends_.temp_folder = scratch_ / "temp";
    backends_.temp_file_removal_delay = 0ms;
  }

  printing::PrintResult print(const Route& route, std::string_view queue) {
    if (route.what == "test page") return printing::print_test_page(backends_, queue);
    return printing::print_document(backends_, queue, "Beleg 17", bytes_of(route.data), route.type);
  }

  CupsSandbox* cups_ = nullptr;
  std::shared_ptr<CaptureLogger> log_;
  testing::ScratchFolder scratch_{"quorvane-print-errors"};
  printing::Backends backends_;
};

TEST_F(PrintErrors, WithCupsdStoppedEveryWaySaysThePrintSystemIsNotReachable) {
  cups_->stop();
  std::vector<printing::PrintResult> results;
  for (const auto& route : routes()) results.push_back(print(route, kLabelQueue));
  ASSERT_TRUE(cups_->start()) << cups_->error();

  const std::string unreachable = "Drucksystem nicht erreichbar: CUPS antwortet nicht unter " +
                                  cups_->server() + " (0x00000502)";
  const std::string expected[] = {
      "OpenPrinter 'Zebra_ZD420': " + unreachable,
      "Zebra_ZD420: " + unreachable,
      "Zebra_ZD420: " + unreachable,
      "Zebra_ZD420: " + unreachable,
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(routes()[i].what);
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error(), printing::PrintError::spooler(expected[i]));
  }
  // Back up, the same backends print.
  ASSERT_TRUE(print(routes()[0], kLabelQueue));
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
}

// The real device contexts, with the print system going away once a document has started.
class SpoolerGoneAfterStartDoc : public platform::DeviceContextFactory {
 public:
  SpoolerGoneAfterStartDoc(std::shared_ptr<platform::DeviceContextFactory> real, CupsSandbox& cups)
      : real_(std::move(real)), cups_(cups) {}

  std::expected<std::unique_ptr<platform::DeviceContext>, std::string> create(
      std::string_view printer_name) override {
    auto created = real_->create(printer_name);
    if (!created) return created;
    return std::make_unique<Context>(std::move(*created), cups_);
  }

 private:
  class Context : public platform::DeviceContext {
   public:
    Context(std::unique_ptr<platform::DeviceContext> real, CupsSandbox& cups)
        : real_(std::move(real)), cups_(cups) {}
    platform::DeviceCaps caps() override { return real_->caps(); }
    int start_doc(std::string_view doc_name) override {
      const int started = real_->start_doc(doc_name);
      if (started > 0) cups_.stop();
      return started;
    }
    int start_page() override { return real_->start_page(); }
    int end_page() override { return real_->end_page(); }
    int end_doc() override { return real_->end_doc(); }
    std::string error_text() const override { return real_->error_text(); }
    void set_bk_mode_transparent() override { real_->set_bk_mode_transparent(); }
    void set_text_color(std::uint32_t colorref) override { real_->set_text_color(colorref); }
    platform::FontHandle create_font(const platform::FontSpec& spec) override {
      return real_->create_font(spec);
    }
    void select_font(platform::FontHandle font) override { real_->select_font(font); }
    void delete_font(platform::FontHandle font) override { real_->delete_font(font); }
    bool text_out(std::int32_t x, std::int32_t y, std::string_view text) override {
      return real_->text_out(x, y, text);
    }
    int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                    std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                    std::int32_t src_h, std::span<const std::uint8_t> bits,
                    std::span<const std::uint8_t> bitmap_info) override {
      return real_->stretch_dib(dest_x, dest_y, dest_w, dest_h, src_x, src_y, src_w, src_h, bits,
                                bitmap_info);
    }

   private:
    std::unique_ptr<platform::DeviceContext> real_;
    CupsSandbox& cups_;
  };

  std::shared_ptr<platform::DeviceContextFactory> real_;
  CupsSandbox& cups_;
};

TEST_F(PrintErrors, CupsdGoneInTheMiddleOfADrawnDocumentReadsAsSuch) {
  backends_.device_contexts =
      std::make_shared<SpoolerGoneAfterStartDoc>(backends_.device_contexts, *cups_);
  const std::string unreachable = "Drucksystem nicht erreichbar: CUPS antwortet nicht unter " +
                                  cups_->server() + " (0x00000502)";
  const std::string queue(kOfficeQueue);
  for (const auto& route : routes()) {
    if (route.type == "zpl") continue;
    SCOPED_TRACE(route.what);
    const auto result = print(route, queue);
    ASSERT_TRUE(cups_->start()) << cups_->error();
    ASSERT_FALSE(result);
    // Which call notices first depends on how much of the page was on its way.
    const std::string text = result.error().text;
    EXPECT_TRUE(text == queue + ": " + unreachable ||
                text == queue + ": EndDoc fehlgeschlagen: " + unreachable)
        << text;
  }
}

TEST_F(PrintErrors, RejectingQueueGivesCupsReasonAndKeepsNoJob) {
  ASSERT_TRUE(cups_->reject_with_reason(kLabelQueue, "Etiketten leer"));
  const std::string refused =
      "Destination \"Zebra_ZD420\" is not accepting jobs. (0x00000506); Grund: Etiketten leer";
  const std::string expected[] = {
      "StartDocPrinter fehlgeschlagen für 'Zebra_ZD420': " + refused,
      "Zebra_ZD420: StartDoc fehlgeschlagen: " + refused,
      "StartDoc fehlgeschlagen: " + refused,
      "Zebra_ZD420: StartDoc fehlgeschlagen: " + refused,
  };
  const auto all = routes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].what);
    const auto result = print(all[i], kLabelQueue);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), printing::PrintError::spooler(expected[i]));
  }
  EXPECT_TRUE(cups_->jobs(kLabelQueue).empty());

  // Rejected without a reason: CUPS's own words alone.
  ASSERT_TRUE(cups_->set_accepting(kLabelQueue, false));
  const auto raw = print(all[0], kLabelQueue);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text,
            "StartDocPrinter fehlgeschlagen für 'Zebra_ZD420': Destination \"Zebra_ZD420\" is not "
            "accepting jobs. (0x00000506)");
}

// A receipt printer on a raw queue speaks ESC/POS itself: receipts go to it byte for byte, as
// raw data does. What Quorvane draws has no driver there and fails, saying how to set the queue
// up; a queue with a driver gets the receipt drawn as pages.
TEST_F(PrintErrors, RawQueueTakesRawDataAndReceiptsAndRefusesWhatIsDrawn) {
  ASSERT_TRUE(cups_->add_raw_queue(kRawQueue));
  const std::string refused =
      "Roh_Etiketten: Raw-Warteschlange ohne Druckertreiber: druckt nur Raw-, ZPL- und "
      "ESC/POS-Daten, keine gezeichneten Seiten; für PDF und Testseite die Warteschlange mit "
      "Druckertreiber einrichten, z. B. mit lpadmin -p Roh_Etiketten -m everywhere oder mit der "
      "PPD des Druckers";
  std::size_t delivered = 0;
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.what);
    log_->clear();
    const auto result = print(route, kRawQueue);
    if (route.type == "zpl" || route.type == "escpos") {
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_TRUE(cups_->wait_for_jobs(kRawQueue, ++delivered));
      EXPECT_TRUE(cups_->read_output(kRawQueue) == route.data) << "the bytes were changed";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), printing::PrintError::spooler(refused));
    }
  }
  // The receipt said which way it went, once, and was not drawn.
  cups_->reset(kRawQueue);
  log_->clear();
  const std::string receipt = fixture("receipt.escpos");
  ASSERT_TRUE(printing::print_document(backends_, kRawQueue, "Bon", bytes_of(receipt), "escpos"));
  EXPECT_EQ(log_->count("ESC/POS an Raw-Warteschlange 'Roh_Etiketten': " +
                        std::to_string(receipt.size()) + " bytes gehen unverändert an den Drucker"),
            1u);
  EXPECT_FALSE(log_->contains("ESC/POS Parser:"));

  // A queue with a driver still gets the receipt as drawn pages.
  ASSERT_TRUE(printing::print_document(backends_, kLabelQueue, "Bon", bytes_of(receipt), "escpos"));
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
  EXPECT_TRUE(cups_->read_output(kLabelQueue).starts_with("%PDF-"));
  EXPECT_TRUE(log_->contains("ESC/POS via GDI erfolgreich gedruckt: "));

  // Every byte value, sent as "raw", arrives unchanged as well.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  cups_->reset(kRawQueue);
  ASSERT_TRUE(printing::print_document(backends_, kRawQueue, "Roh", bytes_of(all_bytes), "raw"));
  ASSERT_TRUE(cups_->wait_for_jobs(kRawQueue, 1));
  EXPECT_TRUE(cups_->read_output(kRawQueue) == all_bytes);
}

// The listing and the registration tell what a raw queue takes; empty receipt data is no
// receipt there either.
TEST_F(PrintErrors, RawQueueIsListedWithWhatItTakesAndAnEmptyReceiptIsRefused) {
  ASSERT_TRUE(cups_->add_raw_queue(kRawQueue));
  const auto printers = printing::list_printers(backends_);
  const auto raw = std::find_if(printers.begin(), printers.end(),
                                [](const auto& p) { return p.name == kRawQueue; });
  ASSERT_NE(raw, printers.end());
  EXPECT_FALSE(raw->capabilities.pdf);
  EXPECT_TRUE(raw->capabilities.zpl);
  EXPECT_TRUE(raw->capabilities.escpos);
  EXPECT_TRUE(raw->capabilities.raw);
  for (const auto& p : printers) {
    if (p.name != kRawQueue) {
      EXPECT_TRUE(p.capabilities.pdf) << p.name;
    }
  }

  for (const std::string_view queue : {kRawQueue, kLabelQueue}) {
    SCOPED_TRACE(queue);
    log_->clear();
    const auto result = printing::print_document(backends_, queue, "Bon", {}, "escpos");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              printing::PrintError::decode("Keine druckbaren Zeichen in ESC/POS-Daten"));
    EXPECT_TRUE(log_->contains("ESC/POS Parser: 0 Zeilen extrahiert aus 0 bytes"));
    EXPECT_TRUE(
        log_->contains("→ ESC/POS-Druck Ergebnis: Err(DecodeError(\"Keine druckbaren Zeichen in "
                       "ESC/POS-Daten\"))"));
  }
  EXPECT_TRUE(cups_->jobs(kLabelQueue).empty());
  // Data with commands alone, a drawer pulse say, still goes to the raw queue.
  const std::string pulse("\x1bp\x00\x19\xfa", 5);
  ASSERT_TRUE(printing::print_document(backends_, kRawQueue, "Lade", bytes_of(pulse), "escpos"));
  ASSERT_TRUE(cups_->wait_for_jobs(kRawQueue, 1));
  EXPECT_TRUE(cups_->read_output(kRawQueue) == pulse);
}

// A document too large for cupsd, yet small enough to go out in one write: every byte was
// written before cupsd's refusal, so the failure names the end of the document. (A larger one
// can meet the refusal in the middle, as a broken connection.)
TEST_F(PrintErrors, RawDocumentRefusedAtItsEndSaysEndDocFailed) {
  ASSERT_TRUE(cups_->restart_with_max_request_size(2048)) << cups_->error();
  const std::string data(16000, 'Z');
  const auto result = print(Route{"raw", "raw", data}, kLabelQueue);
  const bool idle = cups_->wait_idle(kLabelQueue);
  const bool restored = cups_->restart_with_max_request_size(0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("Zebra_ZD420: EndDoc fehlgeschlagen: "))
      << result.error().text;
  EXPECT_EQ(result.error().text.find("WritePrinter"), std::string::npos) << result.error().text;
  EXPECT_TRUE(idle) << "the refused job still waits for its document";
  EXPECT_TRUE(restored) << cups_->error();
}

TEST_F(PrintErrors, DocumentRefusedAtItsEndLeavesNoJobWaiting) {
  auto job = platform::cups::CupsJob::open(kOfficeQueue);
  ASSERT_TRUE(job) << job.error();
  ASSERT_TRUE((*job)->create("Abgelehnt"));
  const int id = (*job)->job_id();
  // cupsd reads the whole document before it looks at its format.
  ASSERT_TRUE((*job)->start_document("Abgelehnt", "application/x-quorvane-unknown"));
  std::uint64_t written = 0;
  ASSERT_TRUE((*job)->write(bytes_of("data"), written));
  const auto finished = (*job)->finish();
  ASSERT_FALSE(finished);
  job->reset();

  ASSERT_TRUE(cups_->wait_idle(kOfficeQueue)) << "the refused job still waits for its document";
  const auto jobs = cups_->jobs(kOfficeQueue);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, id);
  EXPECT_EQ(jobs[0].state, kJobCanceled);
}

}  // namespace
}  // namespace quorvane::testing
