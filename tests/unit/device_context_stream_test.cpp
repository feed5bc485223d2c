// What the cairo device context hands to its job while a document is drawn: pages go out as
// they end, in bounded pieces, and what arrives is a PDF that the renderer reads back.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "platform/device_context_cairo.hpp"
#include "platform/pdf_poppler.hpp"

namespace quorvane::platform {
namespace {

// A document sink that keeps what it was given and how.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> writes;  // size of each write
  bool finished = false;
  bool dropped = false;
};

class RecordingSink final : public DocumentSink {
 public:
  explicit RecordingSink(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  ~RecordingSink() override {
    if (!received_->finished) received_->dropped = true;
  }
  int job_id() const override { return 7; }
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    received_->bytes.insert(received_->bytes.end(), bytes.begin(), bytes.end());
    received_->writes.push_back(bytes.size());
    return {};
  }
  std::expected<void, std::string> finish() override {
    received_->finished = true;
    return {};
  }

 private:
  std::shared_ptr<Received> received_;
};

// A4 at 300 dpi without margins: 2480 x 3508 device pixels.
const cups::MediaCaps kA4{};

std::unique_ptr<DeviceContext> context(const std::shared_ptr<Received>& received) {
  return make_cairo_device_context(
      kA4,
      [received](std::string_view) -> std::expected<std::unique_ptr<DocumentSink>, std::string> {
        return std::make_unique<RecordingSink>(received);
      });
}

// A bottom-up 32-bit DIB of noise (it hardly compresses) with its info header.
struct Dib {
  std::vector<std::uint8_t> bits;
  std::vector<std::uint8_t> info;
};

Dib noise_dib(std::int32_t w, std::int32_t h, std::uint32_t seed) {
  Dib dib;
  dib.bits.resize(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 random(seed);
  for (auto& b : dib.bits) b = static_cast<std::uint8_t>(random());
  dib.info.assign(40, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) dib.info[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, static_cast<std::uint32_t>(w));
  put32(8, static_cast<std::uint32_t>(h));
  dib.info[12] = 1;
  dib.info[14] = 32;
  return dib;
}

// The received document as the renderer reads it back.
std::unique_ptr<PdfDocument> read_back(const Received& received) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("quorvane-stream-" + std::to_string(::getpid()) + ".pdf");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(received.bytes.data()),
             static_cast<std::streamsize>(received.bytes.size()));
  auto document = make_poppler_pdf_renderer()->load_from_file(file.string());
  std::filesystem::remove(file);
  if (!document) {
    ADD_FAILURE() << document.error();
    return nullptr;
  }
  return std::move(*document);
}

std::uint32_t pages_of(const Received& received) {
  auto document = read_back(received);
  return document ? document->page_count().value_or(0) : 0;
}

// Pixels of the first page, rendered at the device's 300 dpi, that are not white inside the
// device-pixel box [x0, x1) x [y0, y1).
int ink_in(const Received& received, int x0, int y0, int x1, int y1) {
  auto document = read_back(received);
  if (!document) return 0;
  auto page = document->page(0);
  if (!page) return 0;
  auto bmp = (*page)->render_bmp(2480, 3508);
  if (!bmp) return 0;
  int ink = 0;
  for (int y = y0; y < y1; ++y) {
    const std::size_t row = 3508 - 1 - static_cast<std::size_t>(y);  // bottom row first
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* px = bmp->data() + 64 + (row * 2480 + static_cast<std::size_t>(x)) * 4;
      if (px[0] < 128 && px[1] < 128 && px[2] < 128) ++ink;
    }
  }
  return ink;
}

TEST(CairoDeviceContextStream, BitmapPagesGoToTheJobAsTheyEnd) {
  auto received = std::make_shared<Received>();
  auto dc = context(received);
  ASSERT_EQ(dc->start_doc("Scan"), 7);
  constexpr int kPages = 12;
  constexpr std::int32_t kW = 600;
  constexpr std::int32_t kH = 800;
  const Dib dib = noise_dib(kW, kH, 1);
  std::size_t before = 0;
  for (int page = 0; page < kPages; ++page) {
    ASSERT_GT(dc->start_page(), 0);
    ASSERT_EQ(dc->stretch_dib(0, 0, 2400, 3200, 0, 0, kW, kH, dib.bits, dib.info), kH);
    ASSERT_GT(dc->end_page(), 0);
    // Noise barely shrinks: most of the page's three bytes per pixel are with the job by now.
    EXPECT_GT(received->bytes.size() - before, std::size_t{kW} * kH * 3 / 2) << "page " << page;
    before = received->bytes.size();
  }
  EXPECT_FALSE(received->finished);
  ASSERT_GT(dc->end_doc(), 0);
  EXPECT_TRUE(received->finished);
  // Handed over in pieces, none near the size of the document.
  for (std::size_t size : received->writes) EXPECT_LE(size, std::size_t{2} << 20);
  EXPECT_EQ(pages_of(*received), static_cast<std::uint32_t>(kPages));
}

bool holds(const Received& received, std::string_view text) {
  return std::search(received.bytes.begin(), received.bytes.end(), text.begin(), text.end()) !=
         received.bytes.end();
}

// A photo goes out as a JPEG, in grey where the queue prints grey only; every other image stays
// lossless, and grey there too on such a queue.
TEST(CairoDeviceContextStream, PhotosGoOutAsJpegAndInGreyOnAGreyQueue) {
  const Dib dib = noise_dib(64, 64, 3);
  struct Case {
    bool color;
    bool lossy;
    std::string_view filter;
    std::string_view space;
  };
  const Case cases[] = {
      {true, false, "/FlateDecode", "/DeviceRGB"},
      {true, true, "/DCTDecode", "/DeviceRGB"},
      {false, false, "/FlateDecode", "/DeviceGray"},
      {false, true, "/DCTDecode", "/DeviceGray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("colour {}, lossy {}", c.color, c.lossy));
    auto received = std::make_shared<Received>();
    cups::MediaCaps media;
    media.color = c.color;
    auto dc = make_cairo_device_context(
        media,
        [received](std::string_view) -> std::expected<std::unique_ptr<DocumentSink>, std::string> {
          return std::make_unique<RecordingSink>(received);
        });
    ASSERT_GT(dc->start_doc("Foto"), 0);
    ASSERT_GT(dc->start_page(), 0);
    dc->allow_lossy_images(c.lossy);
    ASSERT_EQ(dc->stretch_dib(0, 0, 640, 640, 0, 0, 64, 64, dib.bits, dib.info), 64);
    ASSERT_GT(dc->end_page(), 0);
    ASSERT_GT(dc->end_doc(), 0);
    EXPECT_TRUE(holds(*received, c.filter));
    EXPECT_TRUE(holds(*received, c.space));
    EXPECT_EQ(pages_of(*received), 1u);
    // The image covers the box it was stretched onto.
    EXPECT_GT(ink_in(*received, 0, 0, 640, 640), 0);
  }
}

TEST(CairoDeviceContextStream, TextPagesGoToTheJobAsTheyEnd) {
  auto received = std::make_shared<Received>();
  auto dc = context(received);
  ASSERT_GT(dc->start_doc("Bon"), 0);
  const FontHandle font = dc->create_font({-41, 400, "Consolas"});
  dc->select_font(font);
  std::size_t before = 0;
  for (int page = 0; page < 5; ++page) {
    ASSERT_GT(dc->start_page(), 0);
    for (int line = 0; line < 40; ++line) {
      dc->text_out(62, 62 + 53 * line, fmt::format("Seite {} Zeile {}", page, line));
    }
    ASSERT_GT(dc->end_page(), 0);
    EXPECT_GT(received->bytes.size(), before) << "page " << page;
    before = received->bytes.size();
  }
  ASSERT_GT(dc->end_doc(), 0);
  dc->delete_font(font);
  EXPECT_TRUE(received->finished);
  EXPECT_EQ(pages_of(*received), 5u);
}

TEST(CairoDeviceContextStream, DocumentShapes) {
  const Dib dib = noise_dib(4, 4, 2);
  struct Case {
    std::string_view name;
    std::function<void(DeviceContext&)> draw;
    std::uint32_t pages;  // 0: nothing reaches the job, which is dropped
    std::optional<std::pair<int, int>> text_at{};
  };
  const Case cases[] = {
      {"no page: nothing is sent", [](DeviceContext&) {}, 0},
      {"blank pages only",
       [](DeviceContext& dc) {
         for (int i = 0; i < 2; ++i) {
           dc.start_page();
           dc.end_page();
         }
       },
       2},
      {"blank page before a bitmap page",
       [&](DeviceContext& dc) {
         dc.start_page();
         dc.end_page();
         dc.start_page();
         dc.stretch_dib(0, 0, 40, 40, 0, 0, 4, 4, dib.bits, dib.info);
         dc.end_page();
       },
       2},
      {"text after a bitmap on the same page",
       [&](DeviceContext& dc) {
         dc.start_page();
         dc.stretch_dib(0, 0, 40, 40, 0, 0, 4, 4, dib.bits, dib.info);
         dc.text_out(100, 100, "Nachtrag");
         dc.end_page();
       },
       1, std::pair{100, 100}},
      {"bitmap after text, page left open",
       [&](DeviceContext& dc) {
         dc.start_page();
         dc.text_out(100, 100, "Kopf");
         dc.stretch_dib(0, 200, 40, 40, 0, 0, 4, 4, dib.bits, dib.info);
       },
       1, std::pair{100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = std::make_shared<Received>();
    auto dc = context(received);
    ASSERT_GT(dc->start_doc("Form"), 0);
    c.draw(*dc);
    EXPECT_GT(dc->end_doc(), 0);
    dc.reset();
    if (c.pages == 0) {
      EXPECT_TRUE(received->bytes.empty());
      EXPECT_TRUE(received->dropped);
    } else {
      EXPECT_TRUE(received->finished);
      EXPECT_EQ(pages_of(*received), c.pages);
    }
    // Text is black on white wherever it was drawn, also on a page of images.
    if (c.text_at) {
      EXPECT_GT(ink_in(*received, c.text_at->first, c.text_at->second, c.text_at->first + 300,
                       c.text_at->second + 60),
                100);
    }
  }
}

}  // namespace
}  // namespace quorvane::platform
