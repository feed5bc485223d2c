// PDF documents as shops send them (labels, scans), printed through the real layers onto the
// private cupsd's queues; what each queue received is read back as the paper would show it:
// page size, where the ink lies, the barcodes a reader decodes, the pixel values.

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/system_parts.hpp"
#include "platform/device_context.hpp"
#include "printing/backends.hpp"
#include "printing/dispatch.hpp"
#include "support/capture_logger.hpp"
#include "support/cups_sandbox.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::printing {
namespace {

namespace fs = std::filesystem;
using testing::CupsSandbox;
using testing::kLabelQueue;

// Runs the command through the shell with stderr discarded and returns everything it wrote to
// stdout, read in 4096-byte chunks until end of file; if popen fails the result is empty, and the
// exit status is never looked at, so callers judge success only by the output.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The span points into s, so it is valid only while that string lives; the calls below pass it
// within the same full expression as the string.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string rather than an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bars and spaces of text in code set B, in modules, quiet zones left out.
std::vector<int> code128_modules(std::string_view text) {
  static constexpr const char* kPatterns[] = {
      "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
      "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
      "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
      "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
      "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
      "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
      "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
      "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
      "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
      "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
      "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
      "113141", "114131", "311141", "411131", "211412", "211214", "211232"};
  constexpr int kStartB = 104;
  // Symbol values start with Start B, then one per character, then the check symbol; each becomes
  // six alternating bar and space widths.
  std::vector<int> values{kStartB};
  int check = kStartB;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Code set B maps a character to its code minus 32, so text must hold no character below 32
    // for v to index kPatterns.
    const int v = static_cast<unsigned char>(text[i]) - 32;
    values.push_back(v);
    // The check weights each character by its 1-based position on top of the start value; for "A":
    // v = 33, check = 104 + 1 × 33 = 137, and 137 % 103 = 34.
    check += static_cast<int>(i + 1) * v;
  }
  values.push_back(check % 103);
  std::vector<int> modules;
  for (int v : values) {
    for (const char* p = kPatterns[v]; *p; ++p) modules.push_back(*p - '0');
  }
  // A fixed run of seven widths closes the sequence after the check symbol.
  for (const char* p = "2331112"; *p; ++p) modules.push_back(*p - '0');
  return modules;
}

// Bars of the code drawn as filled rectangles from (x, y), module pt wide, height pt high.
void draw_code128(cairo_t* cr, std::string_view text, double x, double y, double module,
                  double height) {
  // The widths alternate bar, space, bar, starting with a bar; only bars become rectangles, and
  // all of them are filled by the single cairo_fill at the end.
  bool bar = true;
  for (int width : code128_modules(text)) {
    if (bar) cairo_rectangle(cr, x, y, width * module, height);
    x += width * module;
    bar = !bar;
  }
  cairo_fill(cr);
}

// A shipping label of w x h pt: a frame at its edges, a line of text and a tracking barcode.
std::string label_pdf(const fs::path& file, double w, double h, std::string_view code) {
  // The surface writes the PDF to file, and the file is complete only once the surface is
  // destroyed, which is why read_file comes after cairo_surface_destroy.
  cairo_surface_t* pdf = cairo_pdf_surface_create(file.c_str(), w, h);
  cairo_t* cr = cairo_create(pdf);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 3);
  // A 3 pt line centred 1.5 pt inside the page puts the stroke's outer edge exactly on the page
  // edges, so ink reaches 0 and w, 0 and h.
  cairo_rectangle(cr, 1.5, 1.5, w - 3, h - 3);
  cairo_stroke(cr);
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 18);
  cairo_move_to(cr, 20, 36);
  cairo_show_text(cr, "Paket an: Bäckerei Müller, Musterstadt");
  // The barcode starts 30 pt from the left, 40% down the page, and is 40% of the page high; for h
  // = 288 that is y = 115.2 and a height of 115.2 pt.
  draw_code128(cr, code, 30, h * 0.4, 1.5, h * 0.4);
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
  return read_file(file);
}

// A page of nothing but a 1-bit image, as carrier labels come: w x h pixels over w_pt x h_pt
// points, black where black(x, y).
std::string one_bit_pdf(int w, int h, double w_pt, double h_pt,
                        const std::function<bool(int, int)>& black) {
  // Rows are padded to whole bytes: w = 812 gives (812 + 7) / 8 = 102 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(w) + 7) / 8;
  std::string bits(row_bytes * static_cast<std::size_t>(h), '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // In a 1-bit DeviceGray image a set bit is white, so bits are set where black is false, most
      // significant bit first; x = 9 sets bit 0x40 of byte 1 of its row.
      if (!black(x, y)) bits[y * row_bytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
  // The cm matrix stretches the image's unit square to w_pt by h_pt points at the page origin.
  const std::string content = fmt::format("q {} 0 0 {} 0 0 cm /Im1 Do Q\n", w_pt, h_pt);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << "
                  "/Im1 5 0 R >> >> /Contents 4 0 R >>",
                  w_pt, h_pt),
      fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
      fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                  "/BitsPerComponent 1 /Length {} >>\nstream\n{}\nendstream",
                  w, h, bits.size(), bits)};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  // Objects are numbered from 1 in vector order, matching the "N 0 R" references above; each
  // offset is the byte position of its "N 0 obj" line, the first being 9, the length of the
  // header.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // The table lists objects.size() + 1 entries because entry 0 is the free head; each offset is
  // written as ten zero-padded digits.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t at : offsets) pdf += fmt::format("{:010} 00000 n \n", at);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return pdf;
}

struct PageSize {
  double w = 0;
  double h = 0;
};

PageSize page_size(const fs::path& pdf) {
  // pdfinfo reports the first page's size; if the output has no such line, the result stays 0 by
  // 0.
  const std::string info = run(fmt::format("pdfinfo '{}'", pdf.string()));
  std::smatch m;
  PageSize size;
  if (std::regex_search(info, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    size = {std::stod(m[1]), std::stod(m[2])};
  }
  return size;
}

// A page rendered in grey by pdftoppm.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::uint8_t at(int x, int y) const {
    // Pixels are stored row by row, one byte each, with no bounds check; callers keep x and y
    // within width and height.
    return pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
  }
};

GreyImage render_grey(const fs::path& pdf, int dpi, const fs::path& prefix) {
  // -singlefile makes pdftoppm write prefix.pgm with no page number, and -gray makes it a P5
  // greymap, which is what is read next.
  run(fmt::format("pdftoppm -gray -r {} -singlefile '{}' '{}'", dpi, pdf.string(),
                  prefix.string()));
  std::ifstream in(prefix.string() + ".pgm", std::ios::binary);
  GreyImage image;
  std::string magic;
  int max = 0;
  in >> magic >> image.width >> image.height >> max;
  // Skips the single whitespace byte that separates the header from the binary pixels.
  in.get();
  // A missing or unreadable image gives width 0, which the tests assert against before using the
  // pixels.
  if (magic != "P5" || image.width <= 0 || image.height <= 0) return {};
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  in.read(reinterpret_cast<char*>(image.pixels.data()),
          static_cast<std::streamsize>(image.pixels.size()));
  return image;
}

// The box of pixels darker than mid grey, in inches: x0, y0, x1, y1.
std::vector<double> ink_box(const GreyImage& image, int dpi) {
  // The bounds start inverted, so the first dark pixel sets all four; x1 and y1 are exclusive.
  int x0 = image.width;
  int y0 = image.height;
  int x1 = -1;
  int y1 = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) < 128) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
      }
    }
  }
  // No pixel below 128 means no ink, and the result is empty rather than four values.
  if (x1 < 0) return {};
  const double d = dpi;
  // Pixels are converted to inches; at 203 dpi, ink from column 0 up to column 812 gives 0 to 4.0
  // inches.
  return {x0 / d, y0 / d, x1 / d, y1 / d};
}

class PdfPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CupsSandbox::shared(); }

  void SetUp() override {
    auto& sandbox = CupsSandbox::shared();
    // Every test needs the shared cupsd, and reset_all empties its queues so that received() sees
    // only this test's job.
    ASSERT_TRUE(sandbox.running()) << sandbox.error();
    sandbox.reset_all();
    // A logger is installed for each test, so log checks see only that test's lines.
    log_ = testing::CaptureLogger::install();
    backends_ = ::quorvane::app::make_printing_backends();
    backends_.temp_folder = scratch_ / "temp";
  }

  // The queue's only job, completed, written to a file of the scratch folder.
  fs::path received(std::string_view queue, std::string_view name) {
    auto& sandbox = CupsSandbox::shared();
    // If the job count is not one, the failure is recorded but the path is still returned, without
    // the file being written, so later reads find nothing.
    EXPECT_TRUE(sandbox.wait_for_jobs(queue, 1));
    const auto jobs = sandbox.jobs(queue);
    const fs::path file = scratch_ / fmt::format("{}.pdf", name);
    if (jobs.size() != 1) {
      ADD_FAILURE() << jobs.size() << " jobs on " << queue;
      return file;
    }
    EXPECT_EQ(jobs[0].state, testing::kJobCompleted);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << jobs[0].bytes;
    return file;
  }

  std::shared_ptr<testing::CaptureLogger> log_;
  // scratch_ is declared before backends_, so it already exists when SetUp derives the temp folder
  // from it.
  testing::ScratchFolder scratch_{"quorvane-pdfpages"};
  Backends backends_;
};

TEST_F(PdfPages, ALandscapeLabelIsTurnedOntoPortraitLabelsAndItsBarcodeScans) {
  constexpr std::string_view kCode = "QV4711000815DE";
  // The label is 432 × 288 pt, which is 6 × 4 inches landscape; the queue's paper is 4 × 6 inches
  // portrait.
  const std::string label = label_pdf(scratch_ / "label.pdf", 432, 288, kCode);
  // The code as drawn decodes: what fails later is the printing's.
  render_grey(scratch_ / "label.pdf", 203, scratch_ / "drawn");
  EXPECT_NE(run(fmt::format("zbarimg --raw -q '{}'", (scratch_ / "drawn.pgm").string())), "");
  ASSERT_TRUE(print_document(backends_, kLabelQueue, "Label 6x4", bytes(label), "pdf"));

  const fs::path pdf = received(kLabelQueue, "Label 6x4");
  const PageSize size = page_size(pdf);
  EXPECT_NEAR(size.w, 288, 0.5);
  EXPECT_NEAR(size.h, 432, 0.5);
  // At 203 dpi a 4 × 6 inch sheet renders as 812 × 1218 pixels, so ink edges near 0 and near 4 and
  // 6 inches mean the frame was kept whole.
  const GreyImage image = render_grey(pdf, 203, scratch_ / "label");
  ASSERT_GT(image.width, 0);
  // The frame reaches the sheet's edges: the label fills the 4 x 6 inches.
  const std::vector<double> box = ink_box(image, 203);
  ASSERT_EQ(box.size(), 4u);
  EXPECT_LT(box[0], 0.05);
  EXPECT_LT(box[1], 0.05);
  EXPECT_GT(box[2], 3.95);
  EXPECT_GT(box[3], 5.95);
  // Only the code128 reader is enabled, so the decoded text cannot come from another symbology.
  const std::string decoded = run(fmt::format("zbarimg --raw -q -Sdisable -Scode128.enable '{}'",
                                              (scratch_ / "label.pgm").string()));
  EXPECT_EQ(decoded, std::string(kCode) + "\n");
  EXPECT_TRUE(log_->contains("Seite 0: quer zum Papier, gedreht"));
  EXPECT_TRUE(log_->contains("Seite 0: als Vektoren gezeichnet"));
}

TEST_F(PdfPages, TextPagesGoAsTextAndScansAsPageImages) {
  // The same pages as the page images would show, their text still text.
  std::ifstream fixture(fs::path(QUORVANE_FIXTURES_DIR) / "three_pages.pdf", std::ios::binary);
  const std::string text_pdf{std::istreambuf_iterator<char>(fixture), {}};
  ASSERT_TRUE(print_document(backends_, testing::kOfficeQueue, "Rechnung", bytes(text_pdf), "pdf"));
  const fs::path sent = received(testing::kOfficeQueue, "Rechnung");
  const std::string text = run(fmt::format("pdftotext '{}' -", sent.string()));
  EXPECT_NE(text.find("Seite 2 von 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Rechnung 2024/001"), std::string::npos) << text;
  const std::string images = run(fmt::format("pdfimages -list '{}'", sent.string()));
  // pdfimages -list prints two header lines, so exactly two newlines means no image at all in the
  // sent PDF.
  EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
  const PageSize size = page_size(sent);
  EXPECT_NEAR(size.w, 595.3, 0.5);
  EXPECT_NEAR(size.h, 841.9, 0.5);
  EXPECT_TRUE(log_->contains("Seite 2: 794x1123 DIPs -> 2480x3507 px"));
  EXPECT_TRUE(log_->contains("Seite 2: als Vektoren gezeichnet"));

  // A scan: a page image, as before.
  log_ = testing::CaptureLogger::install();
  // A fixed seed makes the noise image the same on every run.
  std::mt19937 random(7);
  cairo_surface_t* photo = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 600);
  auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(photo));
  for (int k = 0; k < 400 * 600; ++k) pixels[k] = random() & 0xFFFFFF;
  // Cairo must be told that pixel data was written directly before the surface is used as a
  // source.
  cairo_surface_mark_dirty(photo);
  const fs::path scan_file = scratch_ / "scan.pdf";
  cairo_surface_t* pdf = cairo_pdf_surface_create(scan_file.c_str(), 288, 432);
  cairo_t* cr = cairo_create(pdf);
  // 400 × 600 pixels drawn over 288 × 432 pt, which is 4 × 6 inches, give 100 pixels per inch, the
  // resolution the log line expects.
  cairo_scale(cr, 288.0 / 400, 432.0 / 600);
  cairo_set_source_surface(cr, photo, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(pdf);
  cairo_surface_destroy(photo);
  ASSERT_TRUE(print_document(backends_, kLabelQueue, "Scan", bytes(read_file(scan_file)), "pdf"));
  const fs::path scan_sent = received(kLabelQueue, "Scan");
  // /DCTDecode in the sent file shows the page went out as a JPEG-compressed image.
  EXPECT_NE(read_file(scan_sent).find("/DCTDecode"), std::string::npos);
  EXPECT_TRUE(log_->contains("Seite 0: nur Bilder mit 100 DPI"));
  EXPECT_FALSE(log_->contains("Seite 0: als Vektoren gezeichnet"));
}

TEST_F(PdfPages, APageOfAOneBitImageStaysBlackAndWhite) {
  // A 4 x 6 in carrier label at 203 dpi: a frame and a barcode of 3-pixel modules.
  constexpr std::string_view kCode = "JJD0099887766";
  std::vector<bool> bar_at(812, false);
  {
    // The barcode starts at column 100; each module is 3 pixels, and the flag flips between runs
    // as in draw_code128.
    int x = 100;
    bool bar = true;
    for (int modules : code128_modules(kCode)) {
      for (int k = 0; k < modules * 3; ++k) bar_at[static_cast<std::size_t>(x++)] = bar;
      bar = !bar;
    }
  }
  const auto black = [&](int x, int y) {
    // An 8-pixel black frame runs round all four edges, and barcode bars are black only in rows
    // 500 to 799.
    if (x < 8 || y < 8 || x >= 812 - 8 || y >= 1218 - 8) return true;
    return y >= 500 && y < 800 && bar_at[static_cast<std::size_t>(x)];
  };
  const std::string label = one_bit_pdf(812, 1218, 288, 432, black);
  ASSERT_TRUE(print_document(backends_, kLabelQueue, "Paketschein", bytes(label), "pdf"));

  const fs::path pdf = received(kLabelQueue, "Paketschein");
  const std::string sent = read_file(pdf);
  // No JPEG and a 1-bit component show the image was not resampled to grey.
  EXPECT_EQ(sent.find("/DCTDecode"), std::string::npos);
  EXPECT_NE(sent.find("/BitsPerComponent 1"), std::string::npos);
  EXPECT_TRUE(log_->contains("Seite 0: nur Bilder mit 203 DPI"));
  // The page's one image at the label's 203 dpi, its pixels as sent (a renderer would smooth
  // the edges of any image).
  EXPECT_TRUE(
      std::regex_search(run(fmt::format("pdfimages -list '{}'", pdf.string())),
                        std::regex(R"(\n +1 +0 image +812 +1218 +gray +1 +1 .* 203 +203 )")));
  run(fmt::format("pdfimages '{}' '{}'", pdf.string(), (scratch_ / "sent").string()));
  const std::string pbm = read_file(scratch_ / "sent-000.pbm");
  const std::string header = "P4\n812 1218\n";
  ASSERT_EQ(pbm.substr(0, header.size()), header);
  // 102 bytes a row for 812 pixels, times 1218 rows, with nothing else after the header.
  ASSERT_EQ(pbm.size(), header.size() + 102 * 1218);
  std::size_t wrong = 0;
  for (int y = 0; y < 1218; ++y) {
    for (int x = 0; x < 812; ++x) {
      const auto byte = static_cast<unsigned char>(pbm[header.size() + y * 102 + x / 8]);
      // In PBM a set bit is black, the reverse of the PDF image built above, so a set bit is
      // compared with black directly.
      if (((byte & (0x80 >> (x % 8))) != 0) != black(x, y)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  render_grey(pdf, 203, scratch_ / "paketschein");
  EXPECT_EQ(run(fmt::format("zbarimg --raw -q '{}'", (scratch_ / "paketschein.pgm").string())),
            std::string(kCode) + "\n");
}

TEST_F(PdfPages, TheQueuesCustomDefaultSizeIsThePaper) {
  struct Case {
    const char* queue;
    const char* page_size;
    double w_pt, h_pt;
  };
  const Case cases[] = {
      {"Bon_Roll", "Custom.80x297mm", 80 * 72 / 25.4, 297 * 72 / 25.4},
      {"Etiketten_Rolle", "Custom.4x6in", 288, 432},
  };
  auto& sandbox = CupsSandbox::shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_size);
    ASSERT_TRUE(sandbox.add_roll_queue(c.queue, 203, c.page_size));
    auto dc = backends_.device_contexts->create(c.queue);
    ASSERT_TRUE(dc) << dc.error();
    const auto caps = (*dc)->caps();
    EXPECT_NEAR(caps.page_w, c.w_pt / 72 * 203, 1.5);
    EXPECT_NEAR(caps.page_h, c.h_pt / 72 * 203, 1.5);
    // The device context is dropped before printing to the same queue.
    dc->reset();

    // An A4 page printed to the roll queue must come back at the queue's default size, not A4.
    const std::string page = label_pdf(scratch_ / "a4.pdf", 595, 842, "A4");
    ASSERT_TRUE(print_document(backends_, c.queue, "Bon", bytes(page), "pdf"));
    const PageSize size = page_size(received(c.queue, "Bon"));
    EXPECT_NEAR(size.w, c.w_pt, 0.5);
    EXPECT_NEAR(size.h, c.h_pt, 0.5);
  }
}

}  // namespace
}  // namespace quorvane::printing
