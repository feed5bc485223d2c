// Printer discovery, raw jobs and the test page against the process's private cupsd.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/device_context_cairo.hpp"
#include "platform/spooler_cups.hpp"
#include "printing/discovery.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"
#include "support/capture_logger.hpp"
#include "support/cups_sandbox.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns a view over the string's own bytes without copying, so the string must outlive the span;
// callers pass literals or locals that live until print_document returns.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  // Returns an empty string if popen fails; the command's exit status is dropped, so callers judge
  // success only by what it printed.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // Output is read in 4096-byte chunks until fread returns 0, so reports of any length are kept
    // whole.
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

fs::path write_temp(const CupsSandbox& cups, std::string_view name, std::string_view bytes) {
  // The file is created or truncated under the sandbox root. The temporary ofstream is closed at
  // the end of the statement, so the bytes are on disk before the path goes to pdfinfo or
  // pdftoppm.
  const fs::path path = cups.root() / name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The "Page size:       595 x 842 pts (A4)" line of pdfinfo's report.
std::pair<double, double> page_size(const std::string& info) {
  // Both stay 0 when the line is missing or does not parse, so the EXPECT_NEAR checks that follow
  // fail instead of reading garbage.
  double w = 0;
  double h = 0;
  const auto at = info.find("Page size:");
  // Whitespace in the format matches any run of spaces, so "Page size:       595 x 842 pts (A4)"
  // gives w = 595 and h = 842; the trailing units are ignored.
  if (at != std::string::npos) std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
  return {w, h};
}

// Each test starts from the shared sandbox with its queues reset, a fresh capture logger, and real
// CUPS and cairo backends that every printing call in the test goes through.
class CupsPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = &CupsSandbox::shared();
    // The sandbox is shared across tests; if its cupsd is not running, each test stops here with
    // the sandbox's error.
    ASSERT_TRUE(cups_->running()) << cups_->error();
    // Clearing every queue first lets counts such as wait_for_jobs(queue, 1) and jobs.size() == 1
    // refer only to this test's jobs.
    cups_->reset_all();
    log_ = CaptureLogger::install();
    backends_.spooler = platform::make_cups_spooler();
    backends_.device_contexts = platform::make_cairo_device_context_factory();
  }

  // The messages logged with that target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    // Keeps the logger's order and drops lines of other targets, so tests can compare whole
    // sequences.
    for (const auto& line : log_->lines()) {
      if (line.target == target) out.push_back(line.message);
    }
    return out;
  }

  CupsSandbox* cups_ = nullptr;
  std::shared_ptr<CaptureLogger> log_;
  printing::Backends backends_;
};

TEST_F(CupsPrinting, ListsTheQueuesInSpoolerOrderWithTheDefault) {
  const auto printers = printing::list_printers(backends_);
  // The sandbox has three queues, and the listing must keep the spooler's order: network, office,
  // label. Only the office queue is the default.
  ASSERT_EQ(printers.size(), 3u);
  std::vector<std::string> names;
  for (const auto& p : printers) names.push_back(p.name);
  EXPECT_EQ(names, cups_->queue_names());

  const auto& network = printers[0];
  const auto& office = printers[1];
  const auto& label = printers[2];
  EXPECT_TRUE(office.is_default);
  EXPECT_FALSE(network.is_default);
  EXPECT_FALSE(label.is_default);

  EXPECT_TRUE(network.is_network) << network.port;
  // A network queue is recognised by its socket URI on the loopback; its port number is not fixed.
  EXPECT_TRUE(network.port.starts_with("socket://127.0.0.1:")) << network.port;
  EXPECT_FALSE(office.is_network);
  EXPECT_EQ(office.port, "file://" + cups_->output_path(kOfficeQueue).string());

  EXPECT_EQ(label.driver, "Generic ZPL Label Printer");
  EXPECT_TRUE(label.capabilities.zpl);
  EXPECT_TRUE(label.capabilities.escpos);
  EXPECT_EQ(label.capabilities.dpi, 203u);
  EXPECT_EQ(office.driver, "Generic Office Laser");
  EXPECT_FALSE(office.capabilities.zpl);
  EXPECT_EQ(office.capabilities.dpi, 300u);

  // The JSON is compared as one string, so field order and spelling matter, including the label
  // queue's 203 dpi and raw/pdf flags.
  EXPECT_EQ(
      label.to_json(),
      R"({"name":"Zebra_ZD420","driver":"Generic ZPL Label Printer","port":"file://)" +
          cups_->output_path(kLabelQueue).string() +
          R"(","is_default":false,"is_network":false,"capabilities":{"pdf":true,"zpl":true,"escpos":true,"raw":true,"dpi":203}})");
}

TEST_F(CupsPrinting, RawJobsArriveByteForByte) {
  std::string all_bytes;
  // all_bytes holds 0..255 in order. Putting the gzip magic 1f 8b first checks that data which
  // looks compressed still arrives untouched.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  std::string large;
  // A 300000-byte pseudo-random pattern; for example i = 1 gives 7919 >> 3 = 989, stored as the
  // char 221.
  for (std::uint32_t i = 0; i < 300000; ++i) large.push_back(static_cast<char>((i * 7919u) >> 3));
  struct Case {
    const char* what;
    std::string data;
    const char* type;
  };
  const Case cases[] = {
      {"zpl label", "^XA^FO50,50^ADN,36,20^FDQuorvane^FS^XZ", "zpl"},
      {"every byte value, gzip magic first", "\x1f\x8b" + all_bytes, "raw"},
      {"larger than one write chunk", large, "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset per case so that one job and one output belong to this case alone.
    cups_->reset(kLabelQueue);
    const auto result =
        printing::print_document(backends_, kLabelQueue, "Etikett 1", bytes_of(c.data), c.type);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps 300000 binary bytes out of a failure message.
    EXPECT_TRUE(cups_->read_output(kLabelQueue) == c.data);
    const auto jobs = cups_->jobs(kLabelQueue);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].name, "Etikett 1");
    EXPECT_EQ(jobs[0].state, kJobCompleted);
    EXPECT_TRUE(jobs[0].bytes == c.data);
  }
}

TEST_F(CupsPrinting, EmptyRawJobSucceedsAndLeavesNoJobBehind) {
  // An empty span still counts as success; the queue must become idle with no output. The log
  // reports 0 bytes.
  const auto result = printing::print_document(backends_, kLabelQueue, "Leer", {}, "raw");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(cups_->wait_idle(kLabelQueue, 5s));
  EXPECT_EQ(cups_->read_output(kLabelQueue), "");
  EXPECT_EQ(messages(core::log::target::kZplRaw),
            std::vector<std::string>{"Raw-Druck erfolgreich: 0 bytes an 'Zebra_ZD420'"});
}

TEST_F(CupsPrinting, RawJobReachesTheNetworkQueue) {
  const std::string data = "^XA^FDnetwork^FS^XZ";
  ASSERT_TRUE(printing::print_document(backends_, kNetworkQueue, "Netz", bytes_of(data), "zpl"));
  ASSERT_TRUE(cups_->wait_for_jobs(kNetworkQueue, 1));
  EXPECT_EQ(cups_->read_output(kNetworkQueue), data);
}

TEST_F(CupsPrinting, ConcurrentRawJobsAllArrive) {
  constexpr int kJobs = 6;
  // The six threads share one backends_ object on one queue. ok is atomic because every thread may
  // increment it at the same time.
  std::vector<std::thread> threads;
  std::vector<std::string> payloads;
  for (int i = 0; i < kJobs; ++i) payloads.push_back("^XA^FD" + std::to_string(i) + "^FS^XZ");
  std::atomic<int> ok{0};
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      if (printing::print_document(backends_, kOfficeQueue, "Kopie", bytes_of(payloads[i]), "raw"))
        ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kJobs);
  ASSERT_TRUE(cups_->wait_for_jobs(kOfficeQueue, kJobs));
  auto outputs = cups_->outputs(kOfficeQueue);
  // Arrival order across threads is not fixed, so both sides are sorted before comparing.
  std::sort(outputs.begin(), outputs.end());
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(outputs, payloads);
}

TEST_F(CupsPrinting, MissingQueueFailsAtOpenPrinter) {
  const auto result =
      printing::print_document(backends_, "Kein_Drucker", "Etikett", bytes_of("^XA^XZ"), "zpl");
  ASSERT_FALSE(result);
  // A missing queue fails at OpenPrinter, and cupsd's text ends with the 0x00000406 code.
  EXPECT_EQ(result.error(),
            printing::PrintError::spooler(
                "OpenPrinter 'Kein_Drucker': The printer or class does not exist. (0x00000406)"));
  // Three printing-target lines in order: the request (size 6 is "^XA^XZ"), the raw route, then
  // the result.
  EXPECT_EQ(
      messages(core::log::target::kPrinting),
      (std::vector<std::string>{
          "print_document: printer='Kein_Drucker', doc='Etikett', type='zpl', size=6 bytes",
          "→ Raw-Druck via WritePrinter (zpl)",
          "→ Raw-Druck Ergebnis: Err(SpoolerError(\"OpenPrinter 'Kein_Drucker': The printer or "
          "class does not exist. (0x00000406)\"))"}));
}

TEST_F(CupsPrinting, RawJobLogsRequestRouteAndOutcome) {
  ASSERT_TRUE(printing::print_document(backends_, kLabelQueue, "Etikett 7",
                                       bytes_of("^XA^FDx^FS^XZ"), "zpl"));
  // size=13 is the length of "^XA^FDx^FS^XZ".
  EXPECT_EQ(messages(core::log::target::kPrinting),
            (std::vector<std::string>{
                "print_document: printer='Zebra_ZD420', doc='Etikett 7', type='zpl', size=13 bytes",
                "→ Raw-Druck via WritePrinter (zpl)", "→ Raw-Druck Ergebnis: Ok(\"OK\")"}));
  EXPECT_EQ(messages(core::log::target::kZplRaw),
            std::vector<std::string>{"Raw-Druck erfolgreich: 13 bytes an 'Zebra_ZD420'"});
}

TEST_F(CupsPrinting, RejectingQueueRefusesTheDocument) {
  // A queue that does not accept jobs lets OpenPrinter succeed, so both paths fail one step later,
  // at starting the document.
  ASSERT_TRUE(cups_->set_accepting(kLabelQueue, false));
  const auto raw =
      printing::print_document(backends_, kLabelQueue, "Etikett", bytes_of("^XA^XZ"), "zpl");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text,
            "StartDocPrinter fehlgeschlagen für 'Zebra_ZD420': Destination \"Zebra_ZD420\" is not "
            "accepting jobs. (0x00000506)");

  const auto page = printing::print_test_page(backends_, kLabelQueue);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().display(),
            "Spooler error: Zebra_ZD420: StartDoc fehlgeschlagen: Destination \"Zebra_ZD420\" is "
            "not accepting jobs. (0x00000506)");
  // Any job still in the queue is a failure: a refused document must leave nothing behind.
  for (const auto& job : cups_->jobs(kLabelQueue)) {
    ADD_FAILURE() << "job " << job.id << " '" << job.name << "' state " << job.state << " bytes "
                  << job.bytes.size();
  }
}

TEST_F(CupsPrinting, TestPageIsOnePdfPageWithTitlePrinterAndDate) {
  // Taken before printing, so the date printed on the page must fall between this value and the
  // time checked at the end.
  const std::time_t before = std::time(nullptr);
  const auto result = printing::print_test_page(backends_, kOfficeQueue);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(cups_->wait_for_jobs(kOfficeQueue, 1));
  const auto jobs = cups_->jobs(kOfficeQueue);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Quorvane Testseite");
  EXPECT_TRUE(jobs[0].bytes.starts_with("%PDF-"));

  const fs::path pdf = write_temp(*cups_, "testpage.pdf", cups_->read_output(kOfficeQueue));
  const std::string info = run("pdfinfo " + pdf.string());
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  const auto [page_w, page_h] = page_size(info);
  EXPECT_NEAR(page_w, 595, 1) << info;
  EXPECT_NEAR(page_h, 842, 1) << info;

  const std::string text = run("pdftotext -layout " + pdf.string() + " -");
  EXPECT_NE(text.find("Quorvane — Testseite"), std::string::npos) << text;
  EXPECT_NE(text.find("Drucker: Office_Laser"), std::string::npos) << text;
  EXPECT_NE(text.find("Wenn Sie diese Seite sehen, ist der Drucker"), std::string::npos) << text;
  EXPECT_NE(text.find("korrekt mit Quorvane verbunden."), std::string::npos) << text;
  EXPECT_NE(text.find("quorvane.app — Quorvane v1.0.0"), std::string::npos) << text;

  // "Datum: dd.mm.yyyy HH:MM:SS", two digits each but the year.
  const auto date = text.find("Datum: ");
  ASSERT_NE(date, std::string::npos) << text;
  // Skips the 7 characters of "Datum: " and takes 19: dd.mm.yyyy HH:MM:SS has separators at 2 and
  // 5 ('.'), 10 (' '), and 13 and 16 (':').
  const std::string stamp = text.substr(date + 7, 19);
  ASSERT_EQ(stamp.size(), 19u) << text;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // Every other position must be a digit. For example, "05.03.2024 14:07:09" passes all 19
    // checks.
    const char want = i == 2 || i == 5 ? '.' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    } else {
      EXPECT_EQ(stamp[i], want) << stamp;
    }
  }
  std::tm printed{};
  std::sscanf(stamp.c_str(), "%d.%d.%d %d:%d:%d", &printed.tm_mday, &printed.tm_mon,
              &printed.tm_year, &printed.tm_hour, &printed.tm_min, &printed.tm_sec);
  // tm_mon counts from 0 and tm_year from 1900. tm_isdst = -1 lets mktime choose daylight time
  // itself, so the printed local time maps back to the right instant.
  printed.tm_mon -= 1;
  printed.tm_year -= 1900;
  printed.tm_isdst = -1;
  const std::time_t at = std::mktime(&printed);
  EXPECT_GE(at, before);
  EXPECT_LE(at, std::time(nullptr));
}

TEST_F(CupsPrinting, TestPageUsesTheQueuesMediaAndResolution) {
  // The label queue's media is 288 x 432 pt, which is 4 x 6 inches.
  ASSERT_TRUE(printing::print_test_page(backends_, kLabelQueue));
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
  const fs::path pdf = write_temp(*cups_, "label.pdf", cups_->read_output(kLabelQueue));
  const std::string info = run("pdfinfo " + pdf.string());
  const auto [page_w, page_h] = page_size(info);
  EXPECT_NEAR(page_w, 288, 0.5) << info;
  EXPECT_NEAR(page_h, 432, 0.5) << info;
  // At 203 dpi the title's 80-pixel characters start 200 pixels (about 25 mm) from the left.
  const std::string bbox = run("pdftotext -bbox " + pdf.string() + " -");
  const auto word = bbox.find(">Quorvane</word>");
  ASSERT_NE(word, std::string::npos) << bbox;
  double x_min = 0;
  double y_min = 0;
  double x_max = 0;
  double y_max = 0;
  // rfind finds the opening "<word " tag of the element that contains "Quorvane", and all four
  // coordinates must parse.
  ASSERT_EQ(std::sscanf(bbox.c_str() + bbox.rfind("<word ", word),
                        "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x_min, &y_min,
                        &x_max, &y_max),
            4)
      << bbox;
  // 200 pixels at 203 dpi is 200 * 72 / 203 ≈ 70.9 pt from the left edge.
  EXPECT_NEAR(x_min, 200 * 72.0 / 203, 3.0);
  // Points to millimetres is 25.4 / 72. An 80-pixel glyph at 203 dpi is about 10 mm, which sits
  // inside the 8 to 14 mm window.
  const double height_mm = (y_max - y_min) * 25.4 / 72;
  EXPECT_GT(height_mm, 8.0);
  EXPECT_LT(height_mm, 14.0);
}

struct Rgb {
  int r, g, b;
};

// A 2x2 DIB: red, green on the top row; blue, white below.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> dib(int bit_count, bool bottom_up) {
  const Rgb rows[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
  // Each DIB row is padded to a multiple of 4 bytes. Both 24 and 32 bits give (2 * bits + 31) / 32
  // * 4 = 8 bytes, so at 24 bits 2 padding bytes stay 0xAA.
  const int stride = ((2 * bit_count + 31) / 32) * 4;
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(stride) * 2, 0xAA);
  for (int r = 0; r < 2; ++r) {
    // Bottom-up DIBs store the top image row last, so image row 0 goes to memory row 1.
    const int memory_row = bottom_up ? 1 - r : r;
    std::uint8_t* out = bits.data() + memory_row * stride;
    for (const Rgb& px : rows[r]) {
      *out++ = static_cast<std::uint8_t>(px.b);
      *out++ = static_cast<std::uint8_t>(px.g);
      *out++ = static_cast<std::uint8_t>(px.r);
      if (bit_count == 32) *out++ = 0;  // unused by BI_RGB
    }
  }
  // A 40-byte BITMAPINFOHEADER, written little-endian by put32: size 40, width 2, height, planes 1
  // and bit count. Compression stays 0, which is BI_RGB.
  std::vector<std::uint8_t> info(40, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) info[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 2);
  // A positive height means bottom-up; -2 becomes 0xFFFFFFFE, a top-down bitmap.
  put32(8, static_cast<std::uint32_t>(bottom_up ? 2 : -2));
  info[12] = 1;
  info[14] = static_cast<std::uint8_t>(bit_count);
  return {bits, info};
}

TEST_F(CupsPrinting, StretchedBitmapsKeepTheirOrientation) {
  auto created = backends_.device_contexts->create(kOfficeQueue);
  ASSERT_TRUE(created) << created.error();
  auto dc = std::move(*created);
  const auto caps = dc->caps();
  EXPECT_EQ(caps.dpi_x, 300);
  EXPECT_EQ(caps.dpi_y, 300);
  // A4 less 4.23 mm margins at 300 dpi.
  EXPECT_NEAR(caps.page_w, 2379, 2);
  EXPECT_NEAR(caps.page_h, 3408, 2);
  ASSERT_GT(dc->start_doc("Bitmaps"), 0);
  ASSERT_GT(dc->start_page(), 0);
  const std::pair<int, bool> variants[] = {{32, true}, {32, false}, {24, true}};
  // Each variant is stretched from 2x2 to 600x600 device pixels at x = k * 700, so the three
  // squares do not overlap.
  for (std::size_t k = 0; k < std::size(variants); ++k) {
    const auto [bits, info] = dib(variants[k].first, variants[k].second);
    EXPECT_EQ(
        dc->stretch_dib(static_cast<std::int32_t>(k) * 700, 0, 600, 600, 0, 0, 2, 2, bits, info),
        2);
  }
  // With no pixel bytes but a header claiming 2x2, the call must draw nothing and return 0.
  EXPECT_EQ(dc->stretch_dib(0, 700, 600, 600, 0, 0, 2, 2, {}, dib(32, true).second), 0)
      << "pixel data shorter than the header says";
  EXPECT_GT(dc->end_page(), 0);
  EXPECT_GT(dc->end_doc(), 0);
  dc.reset();
  ASSERT_TRUE(cups_->wait_for_jobs(kOfficeQueue, 1));

  const fs::path pdf = write_temp(*cups_, "bitmaps.pdf", cups_->read_output(kOfficeQueue));
  const fs::path prefix = cups_->root() / "bitmaps";
  // Renders the single page at 30 dpi into prefix + ".ppm".
  run("pdftoppm -r 30 -singlefile " + pdf.string() + " " + prefix.string());
  std::ifstream ppm(prefix.string() + ".ppm", std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int max = 0;
  ppm >> magic >> width >> height >> max;
  // A P6 header ends in one whitespace byte after the maximum value, and the raw RGB triples start
  // right after it.
  ppm.get();
  ASSERT_EQ(magic, "P6");
  std::vector<char> pixels(static_cast<std::size_t>(width) * height * 3);
  ppm.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  auto at = [&](double x, double y) {
    // Pixels are row-major with 3 bytes each, so (x, y) is at (y * width + x) * 3.
    const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
    return Rgb{static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
               static_cast<unsigned char>(pixels[i + 2])};
  };
  // 30 dpi of 300-dpi device pixels, from the printable area's corner (12 pt = 5 pixels).
  const double margin = 12.0 / 72 * 30;
  const Rgb expected[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
  for (std::size_t k = 0; k < std::size(variants); ++k) {
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        const Rgb got =
            at(margin + (k * 700 + 150 + c * 300) * 0.1, margin + (150 + r * 300) * 0.1);
        const Rgb want = expected[r][c];
        // Each channel may differ from the pure colour by up to 40, so any mirrored or swapped row
        // or column still fails.
        EXPECT_NEAR(got.r, want.r, 40) << "variant " << k << " row " << r << " col " << c;
        EXPECT_NEAR(got.g, want.g, 40) << "variant " << k << " row " << r << " col " << c;
        EXPECT_NEAR(got.b, want.b, 40) << "variant " << k << " row " << r << " col " << c;
      }
    }
  }
}

TEST_F(CupsPrinting, TestPageOnAMissingQueueHasNoDriver) {
  // A missing queue fails before any document is started, because no driver can be found for it.
  const auto result = printing::print_test_page(backends_, "Kein_Drucker");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "Spooler error: Kein_Drucker: Druckertreiber nicht verfügbar");
}

TEST_F(CupsPrinting, SpoolerDownGivesEmptyListAndOpenFailure) {
  cups_->stop();
  const auto printers = printing::list_printers(backends_);
  const auto raw =
      printing::print_document(backends_, kLabelQueue, "Etikett", bytes_of("^XA^XZ"), "zpl");
  const auto page = printing::print_test_page(backends_, kLabelQueue);
  // cupsd is started again before any ASSERT, so an early return cannot leave the shared sandbox
  // stopped for later tests.
  ASSERT_TRUE(cups_->start()) << cups_->error();

  const std::string unreachable = "Drucksystem nicht erreichbar: CUPS antwortet nicht unter " +
                                  cups_->server() + " (0x00000502)";
  // The listing says why it is empty.
  EXPECT_TRUE(printers.empty());
  // The empty listing logs exactly one spooler line with the reason.
  EXPECT_EQ(messages(core::log::target::kSpooler), std::vector<std::string>{unreachable});
  ASSERT_FALSE(raw);
  // The same unreachable text appears with a different prefix: "OpenPrinter 'queue': " for raw
  // jobs, "queue: " for the test page.
  EXPECT_EQ(raw.error().text, "OpenPrinter 'Zebra_ZD420': " + unreachable);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, "Zebra_ZD420: " + unreachable);

  // Back up again, the same backends print.
  ASSERT_TRUE(
      printing::print_document(backends_, kLabelQueue, "Etikett", bytes_of("^XA^XZ"), "zpl"));
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
  EXPECT_EQ(cups_->read_output(kLabelQueue), "^XA^XZ");
}

}  // namespace
}  // namespace quorvane::testing
