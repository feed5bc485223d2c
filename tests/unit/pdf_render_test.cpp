/*
 * Tests render_pdf_pages and the poppler renderer behind it. Fakes of the document and page record
 * every render request and page turn, while a recording device context factory records each call
 * the printing code makes, so each test checks the call order, the rendered pixel sizes, the
 * stretch arguments and the log lines. The failure table checks that each error is reported
 * through PrintError::spooler and that a started document is still ended. The poppler tests run
 * the real renderer on fixture PDFs and on a PDF drawn with cairo, checking the BMP layout and the
 * detection of image-only pages.
 */
#include "printing/pdf_render.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "platform/pdf_poppler.hpp"
#include "printing/pdf_math.hpp"
#include "support/capture_logger.hpp"
#include "support/recording_device_context.hpp"

namespace quorvane::printing {
namespace {

using testing::DcBehaviour;
using testing::RecordingDeviceContextFactory;

// Builds a 'BM' stream with a 40-byte info header; size 0 means 54 + 16 bytes. The pixel data need
// not match w x h, because the recording device only counts bytes: the stretch arguments end with
// total minus offset (70 - 54 = 16) and the info header size 40.
std::vector<std::uint8_t> bmp(std::int32_t w, std::int32_t h, std::size_t size = 0,
                              std::uint32_t offset = 54) {
  std::vector<std::uint8_t> b(size ? size : 54 + 16, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  if (b.size() >= 26) {
    b[0] = 'B';
    b[1] = 'M';
    put(10, offset);
    put(14, 40);
    put(18, static_cast<std::uint32_t>(w));
    put(22, static_cast<std::uint32_t>(h));
  }
  return b;
}

// A recording fake of the renderer's document: the pages' sizes and render results are given,
// every request is recorded.
struct FakePage {
  // Letter in DIPs; at the fixture's 600 dpi this renders 5100 x 6600.
  platform::PdfPageSize size{816, 1056};
  // Answers every request with a 2550 x 3300 bitmap, whatever size was asked for.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint32_t, std::uint32_t)>
      render = [](std::uint32_t, std::uint32_t) { return bmp(2550, 3300); };
  std::string size_error{};
  std::string get_error{};
  platform::PageContent content{};
};

class FakeDocument final : public platform::PdfDocument {
 public:
  explicit FakeDocument(std::vector<FakePage> pages) : pages_(std::move(pages)) {}

  std::expected<std::uint32_t, std::string> page_count() override {
    return static_cast<std::uint32_t>(pages_.size());
  }

  std::expected<std::unique_ptr<platform::PdfPage>, std::string> page(
      std::uint32_t index) override {
    // at() throws on a bad index, while the poppler document returns an error for the same index.
    const FakePage& p = pages_.at(index);
    if (!p.get_error.empty()) return std::unexpected(p.get_error);
    // The page keeps references to this document's FakePage and record vectors, so the document
    // must outlive every page it hands out.
    return std::make_unique<Page>(p, renders, turns);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> renders;
  std::vector<platform::PageTurn> turns;

 private:
  class Page final : public platform::PdfPage {
   public:
    Page(const FakePage& p, std::vector<std::pair<std::uint32_t, std::uint32_t>>& renders,
         std::vector<platform::PageTurn>& turns)
        : p_(p), renders_(renders), turns_(turns) {}
    std::expected<platform::PdfPageSize, std::string> size() override {
      if (!p_.size_error.empty()) return std::unexpected(p_.size_error);
      return p_.size;
    }
    std::expected<std::vector<std::uint8_t>, std::string> render_bmp(std::uint32_t w,
                                                                     std::uint32_t h) override {
      renders_.emplace_back(w, h);
      return p_.render(w, h);
    }
    std::expected<void, std::string> render_bmp_into(std::uint32_t w, std::uint32_t h,
                                                     std::vector<std::uint8_t>& out,
                                                     platform::PageTurn turn) override {
      // Records the turn and then defers to the base class implementation; the turn tests expect
      // both the requested size in renders and the turn in turns.
      turns_.push_back(turn);
      return PdfPage::render_bmp_into(w, h, out, turn);
    }
    platform::PageContent content() override { return p_.content; }

   private:
    const FakePage& p_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& renders_;
    std::vector<platform::PageTurn>& turns_;
  };

  std::vector<FakePage> pages_;
};

class RenderPdfPages : public ::testing::Test {
 protected:
  // The recording is cleared after the device context is created, so ops start at "caps".
  // Resetting dc_ afterwards adds "delete_dc", which is why every expected op list ends with it.
  PrintResult render(FakeDocument& doc) {
    dc_ = std::move(factory_.create("Laser").value());
    factory_.recording().clear();
    auto result = render_pdf_pages(doc, *doc.page_count(), *dc_, "Laser", "Rechnung 7");
    dc_.reset();
    return result;
  }

  // 600 x 600 dpi and a printable area of 4800 x 6360 px, which fixes every size traced below.
  RecordingDeviceContextFactory factory_{DcBehaviour{.caps = {600, 600, 4800, 6360}}};
  std::unique_ptr<platform::DeviceContext> dc_;
};

TEST_F(RenderPdfPages, EveryPageIsRenderedPlacedAndEnded) {
  const auto log = testing::CaptureLogger::install();
  // The second page is 2400*96/600 = 384 by 3600*96/600 = 576 DIPs, so at 600 dpi it is asked for
  // exactly 2400 x 3600, while its bitmap reports its height as -3600 (top row first).
  FakeDocument doc({FakePage{.render = [](auto, auto) { return bmp(5100, 6600); }},
                    FakePage{.size = {2400 * 96 / 600.f, 3600 * 96 / 600.f},
                             .render = [](auto, auto) { return bmp(2400, -3600, 100); }}});
  ASSERT_TRUE(render(doc));

  const std::vector<std::string> ops = {"caps",     "start_doc",  "start_page",  "stretch_dib",
                                        "end_page", "start_page", "stretch_dib", "end_page",
                                        "end_doc",  "delete_dc"};
  EXPECT_EQ(factory_.recording().ops(), ops);
  EXPECT_EQ(factory_.recording().calls_of("start_doc").at(0).text, "Rechnung 7");
  EXPECT_EQ(doc.renders,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5100, 6600}, {2400, 3600}}));

  // Page 0: 5100x6600 into 4800x6360 is limited by width, 6600*4800/5100 = 6211 high. Page 1:
  // limited by height, 2400*6360/3600 = 4240 wide at x = (4800-4240)/2 = 280. Bits bytes are 70-54
  // = 16 and 100-54 = 46.
  const auto stretches = factory_.recording().calls_of("stretch_dib");
  // dest x, y, w, h, src x, y, w, h, bits bytes, info bytes
  EXPECT_EQ(stretches[0].args,
            (std::vector<std::int64_t>{0, 0, 4800, 6211, 0, 0, 5100, 6600, 16, 40}));
  // Top row first: same size and place, source height positive.
  EXPECT_EQ(stretches[1].args,
            (std::vector<std::int64_t>{280, 0, 4240, 6360, 0, 0, 2400, 3600, 46, 40}));

  EXPECT_TRUE(log->contains("Drucker: 600x600 DPI, 4800x6360 px druckbar"));
  EXPECT_TRUE(log->contains("Seite 0: 816x1056 DIPs -> 5100x6600 px"));
  EXPECT_TRUE(log->contains("Seite 1: 384x576 DIPs -> 2400x3600 px"));
  EXPECT_TRUE(log->contains("BMP: 5100x6600, pixel offset: 54, total: 70 bytes"));
  EXPECT_TRUE(log->contains("BMP: 2400x-3600, pixel offset: 54, total: 100 bytes"));
  EXPECT_TRUE(log->contains("PDF erfolgreich gedruckt: 2 Seiten"));
}

TEST_F(RenderPdfPages, APageAcrossThePaperIsTurnedBeforeItIsFitted) {
  using platform::PageTurn;
  const platform::PdfPageSize portrait{816, 1056};  // Letter
  const platform::PdfPageSize landscape{1056, 816};
  const platform::DeviceCaps tall{600, 600, 4800, 6360};
  const platform::DeviceCaps wide{600, 600, 6360, 4800};
  struct Case {
    const char* name;
    platform::PdfPageSize page;
    platform::DeviceCaps caps;
    PageTurn turn;
    std::pair<std::uint32_t, std::uint32_t> render;
    std::vector<std::int64_t> dest;  // x, y, w, h
  };
  // A landscape page on portrait paper, or the reverse, is turned a quarter and rendered at the
  // paper's orientation. Portrait on 6360x4800 renders 6600x5100, scaled by 4800/5100 to 6211 wide
  // at x = (6360-6211)/2 = 74. A 960-DIP square renders 6000x6000 and stays upright. The 576x384
  // label at 203 dpi turns to 812x1218, exactly the printable area.
  const Case cases[] = {
      {"portrait on portrait", portrait, tall, PageTurn::Upright, {5100, 6600}, {0, 0, 4800, 6211}},
      {"landscape on portrait",
       landscape,
       tall,
       PageTurn::Quarter,
       {5100, 6600},
       {0, 0, 4800, 6211}},
      {"portrait on landscape",
       portrait,
       wide,
       PageTurn::Quarter,
       {6600, 5100},
       {74, 0, 6211, 4800}},
      {"landscape on landscape",
       landscape,
       wide,
       PageTurn::Upright,
       {6600, 5100},
       {74, 0, 6211, 4800}},
      {"a square page stays",
       {960, 960},
       tall,
       PageTurn::Upright,
       {6000, 6000},
       {0, 0, 4800, 4800}},
      {"a 6 x 4 label on 4 x 6 labels at 203 dpi",
       {576, 384},
       {203, 203, 812, 1218},
       PageTurn::Quarter,
       {812, 1218},
       {0, 0, 812, 1218}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed before render() so the device context it creates reports these caps.
    factory_.behaviour().caps = c.caps;
    const auto log = testing::CaptureLogger::install();
    FakeDocument doc({FakePage{.size = c.page, .render = [](std::uint32_t w, std::uint32_t h) {
                                 return bmp(static_cast<std::int32_t>(w),
                                            static_cast<std::int32_t>(h));
                               }}});
    ASSERT_TRUE(render(doc));
    EXPECT_EQ(doc.renders, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{c.render}));
    EXPECT_EQ(doc.turns, (std::vector<PageTurn>{c.turn}));
    const auto stretches = factory_.recording().calls_of("stretch_dib");
    ASSERT_EQ(stretches.size(), 1u);
    EXPECT_EQ(std::vector<std::int64_t>(stretches[0].args.begin(), stretches[0].args.begin() + 4),
              c.dest);
    EXPECT_TRUE(log->contains(fmt::format("Seite 0: {:.0f}x{:.0f} DIPs -> {}x{} px", c.page.width,
                                          c.page.height, c.render.first, c.render.second)));
    // The turn log line must appear for quarter turns and must be absent otherwise.
    EXPECT_EQ(log->contains("Seite 0: quer zum Papier, gedreht"), c.turn == PageTurn::Quarter);
  }
}

TEST_F(RenderPdfPages, NoPagesIsAnEmptyDocument) {
  const auto log = testing::CaptureLogger::install();
  FakeDocument doc({});
  ASSERT_TRUE(render(doc));
  // With no pages the document is still started and ended, and counts as success.
  EXPECT_EQ(factory_.recording().ops(),
            (std::vector<std::string>{"caps", "start_doc", "end_doc", "delete_dc"}));
  EXPECT_TRUE(log->contains("PDF erfolgreich gedruckt: 0 Seiten"));
}

TEST_F(RenderPdfPages, FailuresEndTheStartedDocument) {
  using Render = decltype(FakePage::render);
  auto returning = [](std::expected<std::vector<std::uint8_t>, std::string> r) -> Render {
    return [r](auto, auto) { return r; };
  };
  struct Case {
    std::string_view name;
    FakePage page;
    DcBehaviour dc;
    std::string error;
    std::vector<std::string> ops;
  };
  const DcBehaviour normal{.caps = {600, 600, 4800, 6360}};
  const std::vector<std::string> ended = {"caps", "start_doc", "end_doc", "delete_dc"};
  // Errors from fetching, sizing, rendering or checking the BMP of a page end the document without
  // any start_page, so all of that happens before the page is started. A refused start_doc gets no
  // end_doc. A refused stretch still ends the page and the document. Per the rows, a device error
  // text replaces the plain stretch or start_page message with the printer name prefixed. For
  // start_doc and end_doc it is appended after a colon.
  const Case cases[] = {
      {"40-byte stream",
       {.render = returning(bmp(1, 1, 40))},
       normal,
       "BMP zu klein: 40 bytes",
       ended},
      {"pixel offset equal to the length",
       {.render = returning(bmp(1, 1, 60, 60))},
       normal,
       "Ungültiger BMP pixel offset",
       ended},
      {"empty stream",
       {.render = returning(std::vector<std::uint8_t>{})},
       normal,
       "Leerer Render-Stream",
       ended},
      {"render refused",
       {.render = returning(std::unexpected("kaputt (0x00000004)"))},
       normal,
       "Render: kaputt (0x00000004)",
       ended},
      {"page missing",
       {.get_error = "weg (0x00000000)"},
       normal,
       "GetPage 0: weg (0x00000000)",
       ended},
      {"size unknown",
       {.size_error = "unklar (0x00000001)"},
       normal,
       "Size: unklar (0x00000001)",
       ended},
      {"document refused",
       {},
       {.caps = normal.caps, .fail_start_doc = true},
       "StartDoc fehlgeschlagen",
       {"caps", "start_doc", "delete_dc"}},
      {"document refused with the queue's reason",
       {},
       {.caps = normal.caps, .fail_start_doc = true, .error_text = "abgewiesen (0x00000506)"},
       "StartDoc fehlgeschlagen: abgewiesen (0x00000506)",
       {"caps", "start_doc", "delete_dc"}},
      {"page refused",
       {},
       {.caps = normal.caps, .fail_start_page_at = 1},
       "StartPage fehlgeschlagen",
       {"caps", "start_doc", "start_page", "end_doc", "delete_dc"}},
      {"stretch refused: the page is still ended",
       {},
       {.caps = normal.caps, .fail_stretch = true},
       "StretchDIBits fehlgeschlagen",
       {"caps", "start_doc", "start_page", "stretch_dib", "end_page", "end_doc", "delete_dc"}},
      {"stretch refused once the document's bytes no longer reach the spooler",
       {},
       {.caps = normal.caps, .fail_stretch = true, .error_text = "Drucksystem nicht erreichbar"},
       "Laser: Drucksystem nicht erreichbar",
       {"caps", "start_doc", "start_page", "stretch_dib", "end_page", "end_doc", "delete_dc"}},
      {"page refused for the same reason",
       {},
       {.caps = normal.caps, .fail_start_page_at = 1, .error_text = "Broken pipe (0x00000502)"},
       "Laser: Broken pipe (0x00000502)",
       {"caps", "start_doc", "start_page", "end_doc", "delete_dc"}},
      {"job refused when the document ends",
       {},
       {.caps = normal.caps, .fail_end_doc = true},
       "Laser: EndDoc fehlgeschlagen",
       {"caps", "start_doc", "start_page", "stretch_dib", "end_page", "end_doc", "delete_dc"}},
      {"job refused when the document ends, with the reason",
       {},
       {.caps = normal.caps, .fail_end_doc = true, .error_text = "zu groß (0x00000409)"},
       "Laser: EndDoc fehlgeschlagen: zu groß (0x00000409)",
       {"caps", "start_doc", "start_page", "stretch_dib", "end_page", "end_doc", "delete_dc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole behaviour, so flags from an earlier row do not carry over.
    factory_.behaviour() = c.dc;
    FakeDocument doc({c.page});
    const PrintResult result = render(doc);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PrintError::spooler(c.error));
    EXPECT_EQ(factory_.recording().ops(), c.ops);
  }
}

TEST_F(RenderPdfPages, FailureOnThirdOfFivePagesKeepsTwoPages) {
  // Each default page renders without error, so only the third fails; the two pages before it are
  // ended and kept, and the failing page is never started.
  std::vector<FakePage> pages(5);
  pages[2].render = [](auto, auto) {
    return std::unexpected(std::string("Seite defekt (0x00000004)"));
  };
  FakeDocument doc(std::move(pages));
  const PrintResult result = render(doc);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PrintError::spooler("Render: Seite defekt (0x00000004)"));
  EXPECT_EQ(factory_.recording().count("end_page"), 2u);
  EXPECT_EQ(doc.renders.size(), 3u);
  const auto ops = factory_.recording().ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"end_page", "end_doc", "delete_dc"}));
}

TEST_F(RenderPdfPages, APageOfNothingButImagesIsRenderedOnceAtTheirResolution) {
  // Letter pages on a 600 dpi printer.
  struct Case {
    const char* name;
    platform::PageContent content;
    std::pair<std::uint32_t, std::uint32_t> render;
    bool lossy;
    const char* photo_log;  // nullptr: printed as a page of anything
  };
  // Page content is the images' dpi, whether only images are shown, and a third flag the two-level
  // rows set. A 200 dpi scan renders at 816*200/96 = 1700 by 2200, and a 100 dpi fax at the floor
  // of 150, giving 1275 x 1650. Finer than the printer is held to 600 dpi. Two-level images are
  // not marked lossy; the 203 dpi label expects 1726 wide, where the math table's pdf_render_size
  // truncates to 1725.
  const Case cases[] = {
      {"a scan at 200 dpi",
       {200, true, false},
       {1700, 2200},
       true,
       "Seite 0: nur Bilder mit 200 DPI"},
      {"a fax at 100 dpi, never below 150",
       {100, true, false},
       {1275, 1650},
       true,
       "Seite 0: nur Bilder mit 100 DPI"},
      {"a scan finer than the printer",
       {1200, true, false},
       {5100, 6600},
       true,
       "Seite 0: nur Bilder mit 1200 DPI"},
      {"a photo with a caption", {200, false, false}, {5100, 6600}, false, nullptr},
      {"a two-level label at 203 dpi: lossless at its own",
       {203, true, true},
       {1726, 2233},
       false,
       "Seite 0: nur Bilder mit 203 DPI"},
      {"a two-level fax finer than the printer, kept up to 600 dpi",
       {1200, true, true},
       {5100, 6600},
       false,
       "Seite 0: nur Bilder mit 1200 DPI"},
      {"no image", {}, {5100, 6600}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = testing::CaptureLogger::install();
    FakeDocument doc({FakePage{.render =
                                   [](std::uint32_t w, std::uint32_t h) {
                                     return bmp(static_cast<std::int32_t>(w),
                                                static_cast<std::int32_t>(h));
                                   },
                               .content = c.content}});
    ASSERT_TRUE(render(doc));
    EXPECT_EQ(doc.renders, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{c.render}));
    const auto [w, h] = c.render;
    EXPECT_TRUE(log->contains(fmt::format("Seite 0: 816x1056 DIPs -> {}x{} px", w, h)));
    EXPECT_EQ(log->contains("nur Bilder"), c.photo_log != nullptr);
    if (c.photo_log) {
      EXPECT_TRUE(log->contains(c.photo_log));
    }
    const auto stretches = factory_.recording().calls_of("stretch_dib");
    ASSERT_EQ(stretches.size(), 1u);
    // args[6] is the source width, so the bitmap handed to the device is the one rendered at the
    // chosen size.
    EXPECT_EQ(stretches[0].args[6], w);
    // The recording device stores "lossy" as the stretch call's text for pages rendered lossily,
    // and nothing otherwise.
    EXPECT_EQ(stretches[0].text, c.lossy ? "lossy" : "");
  }
}

// The real renderer on the committed fixtures.
class PopplerRenderer : public ::testing::Test {
 protected:
  // QUORVANE_FIXTURES_DIR is a macro supplied to the test build.
  static std::string fixture(std::string_view name) {
    return (std::filesystem::path(QUORVANE_FIXTURES_DIR) / name).string();
  }
  std::shared_ptr<platform::PdfRenderer> renderer_ = platform::make_poppler_pdf_renderer();
};

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian read; the top byte is widened to 32 bits unsigned before shifting, so its shift
  // by 24 stays in unsigned arithmetic.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

TEST_F(PopplerRenderer, RendersABottomUpBgraBmpOfTheRequestedSize) {
  auto doc = renderer_->load_from_file(fixture("one_page.pdf"));
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ((*doc)->page_count(), 1u);
  auto page = (*doc)->page(0);
  ASSERT_TRUE(page) << page.error();
  const auto size = (*page)->size();
  ASSERT_TRUE(size);
  // 612 x 792 pt times 96/72 gives 816 x 1056 DIPs; at 100 dpi that is 850 x 1100 px.
  EXPECT_FLOAT_EQ(size->width, 816);  // Letter: 612 x 792 pt
  EXPECT_FLOAT_EQ(size->height, 1056);

  const RenderSize px = pdf_render_size(100, 100, size->width, size->height);
  auto image = (*page)->render_bmp(px.px_w, px.px_h);
  ASSERT_TRUE(image) << image.error();
  const auto& b = *image;
  const std::uint32_t offset = u32_at(b, 10);
  EXPECT_GE(offset, 54u);
  // The stream holds exactly the header, up to the offset, and four bytes per pixel with no row
  // padding.
  ASSERT_EQ(b.size(), offset + std::size_t{px.px_w} * px.px_h * 4);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(u32_at(b, 2), b.size());
  EXPECT_EQ(u32_at(b, 14), 40u);
  EXPECT_EQ(u32_at(b, 18), px.px_w);
  EXPECT_EQ(u32_at(b, 22), px.px_h);  // positive: bottom-up
  EXPECT_EQ(b[28], 32);
  EXPECT_EQ(u32_at(b, 30), 0u);  // BI_RGB

  // Rows are stored bottom-up, so y counted from the top maps to row h-1-y.
  auto pixel = [&](std::uint32_t x, std::uint32_t y_from_top) {
    const std::size_t row = px.px_h - 1 - y_from_top;
    return u32_at(b, offset + (row * px.px_w + x) * 4);
  };
  // White background; the black bar drawn 36 pt from the top left (50 px at 100 dpi).
  EXPECT_EQ(pixel(5, 5), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(px.px_w - 5, px.px_h - 5), 0xFFFFFFFFu);
  // 36 pt at 100 dpi is 36*100/72 = 50 px, so (100, 70) lies inside the black bar.
  EXPECT_EQ(pixel(100, 70), 0xFF000000u);
}

TEST_F(PopplerRenderer, CountsPagesAndReportsErrorsAsSystemErrorTexts) {
  auto doc = renderer_->load_from_file(fixture("three_pages.pdf"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)->page_count(), 3u);
  // Unlike the fake document, an out-of-range index returns an error instead of throwing.
  EXPECT_FALSE((*doc)->page(3));
  auto page = (*doc)->page(2);
  ASSERT_TRUE(page);
  const auto zero = (*page)->render_bmp(0, 100);
  ASSERT_FALSE(zero);
  // Error texts end with a parenthesised code, as in the fake errors of the failure table.
  EXPECT_TRUE(zero.error().ends_with(")")) << zero.error();

  const auto not_pdf = renderer_->load_from_file(fixture("receipt.escpos"));
  ASSERT_FALSE(not_pdf);
  EXPECT_TRUE(not_pdf.error().find(" (0x0000000") != std::string::npos) << not_pdf.error();

  const auto missing = renderer_->load_from_file("/nonexistent/x.pdf");
  ASSERT_FALSE(missing);
}

// A photo-like image: smooth colour fields with noise.
cairo_surface_t* photo(int w, int h) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // Fixed seed: the image, and so the PDF built from it, is the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  unsigned char* data = cairo_image_surface_get_data(image);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(image));
    for (int x = 0; x < w; ++x) {
      auto channel = [&](double v) {
        return static_cast<std::uint32_t>(std::clamp(static_cast<int>(v) + noise(random), 0, 255));
      };
      // RGB24 keeps one 32-bit word per pixel with red in bits 16-23, green in 8-15 and blue in
      // 0-7, the top byte unused.
      row[x] = channel(128 + 100 * std::sin(x * 0.05)) << 16 |
               channel(128 + 90 * std::cos(y * 0.04)) << 8 |
               channel(110 + 80 * std::sin((x + y) * 0.03));
    }
  }
  // Required by cairo after writing the surface's pixels directly, before the surface is drawn
  // from.
  cairo_surface_mark_dirty(image);
  return image;
}

// The images' resolution when the page shows nothing but its images.
std::optional<double> images_only_dpi(platform::PdfPage& page) {
  const platform::PageContent content = page.content();
  // Pages that show anything besides images yield no resolution.
  if (!content.only_images) return std::nullopt;
  return content.images_dpi;
}

TEST_F(PopplerRenderer, TellsPagesOfNothingButImagesAndTheirResolution) {
  // Pages of 144 x 144 pt (2 inches); the photo is 200 x 200 px.
  struct Case {
    const char* name;
    std::function<void(cairo_t*, cairo_surface_t*)> draw;
    std::optional<double> dpi;
  };
  // save and restore keep the scale inside whole_page, so the text and hairline drawn after it use
  // page points.
  auto whole_page = [](cairo_t* cr, cairo_surface_t* image) {
    cairo_save(cr);
    cairo_scale(cr, 144.0 / 200, 144.0 / 200);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  };
  // A 200 px photo across 144 pt (2 inches) is 100 dpi; across 72 pt it is 200 dpi. Text, a
  // hairline, a quarter turn with unequal scales and an empty page all give no resolution.
  const std::vector<Case> cases = {
      {"a photo over the whole page", whole_page, 100},
      {"a photo in the upper left quarter",
       [](cairo_t* cr, cairo_surface_t* image) {
         cairo_scale(cr, 72.0 / 200, 72.0 / 200);
         cairo_set_source_surface(cr, image, 0, 0);
         cairo_paint(cr);
       },
       200},
      {"a photo with a line of text",
       [&](cairo_t* cr, cairo_surface_t* image) {
         whole_page(cr, image);
         cairo_move_to(cr, 10, 130);
         cairo_set_font_size(cr, 9);
         cairo_show_text(cr, "Rechnung 4711");
       },
       std::nullopt},
      {"a photo with a hairline drawn over it",
       [&](cairo_t* cr, cairo_surface_t* image) {
         whole_page(cr, image);
         cairo_set_line_width(cr, 0.5);
         cairo_move_to(cr, 20, 20);
         cairo_line_to(cr, 120, 100);
         cairo_stroke(cr);
       },
       std::nullopt},
      {"a photo turned a quarter",
       [](cairo_t* cr, cairo_surface_t* image) {
         cairo_translate(cr, 144, 0);
         cairo_rotate(cr, M_PI / 2);
         cairo_scale(cr, 144.0 / 200, 72.0 / 200);
         cairo_set_source_surface(cr, image, 0, 0);
         cairo_paint(cr);
       },
       std::nullopt},
      {"text alone",
       [](cairo_t* cr, cairo_surface_t*) {
         cairo_move_to(cr, 10, 30);
         cairo_show_text(cr, "Lieferschein");
       },
       std::nullopt},
      {"an empty page", [](cairo_t*, cairo_surface_t*) {}, std::nullopt},
  };
  // One page per case, in order, so page i of the loaded file belongs to cases[i].
  const auto file = std::filesystem::path(::testing::TempDir()) / "images_only.pdf";
  cairo_surface_t* pdf = cairo_pdf_surface_create(file.c_str(), 144, 144);
  cairo_surface_t* image = photo(200, 200);
  for (const auto& c : cases) {
    cairo_t* cr = cairo_create(pdf);
    c.draw(cr, image);
    cairo_destroy(cr);
    // Ends the current page; the next case draws on a fresh page.
    cairo_surface_show_page(pdf);
  }
  cairo_surface_destroy(image);
  // Destroying the PDF surface finishes the file, so it must happen before the file is loaded.
  cairo_surface_destroy(pdf);

  auto doc = renderer_->load_from_file(file.string());
  ASSERT_TRUE(doc) << doc.error();
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto page = (*doc)->page(i);
    ASSERT_TRUE(page) << page.error();
    const auto dpi = images_only_dpi(**page);
    ASSERT_EQ(dpi.has_value(), cases[i].dpi.has_value());
    if (dpi) {
      // The measured resolution may be off by up to 1 dpi.
      EXPECT_NEAR(*dpi, *cases[i].dpi, 1);
    }
  }
}

}  // namespace
}  // namespace quorvane::printing
