// The page images of PDF jobs: one buffer per document, and a budget that bounds what all jobs
// of the process hold at once.

#include "printing/page_image_budget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/device_context.hpp"
#include "platform/pdf_poppler.hpp"
#include "printing/pdf_math.hpp"
#include "printing/pdf_render.hpp"
#include "support/capture_logger.hpp"

namespace quorvane::printing {
namespace {

// A device context that remembers where each bitmap's rows were and what the budget held while
// it drew them.
class PointerDc final : public platform::DeviceContext {
 public:
  explicit PointerDc(const PageImageBudget& budget) : budget_(budget) {}
  platform::DeviceCaps caps() override { return {100, 100, 850, 1100}; }
  int start_doc(std::string_view) override { return 1; }
  int start_page() override { return 1; }
  int end_page() override { return 1; }
  int end_doc() override { return 1; }
  std::string error_text() const override { return {}; }
  void set_bk_mode_transparent() override {}
  void set_text_color(std::uint32_t) override {}
  platform::FontHandle create_font(const platform::FontSpec&) override { return 1; }
  void select_font(platform::FontHandle) override {}
  void delete_font(platform::FontHandle) override {}
  bool text_out(std::int32_t, std::int32_t, std::string_view) override { return true; }
  int stretch_dib(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                  std::int32_t, std::int32_t, std::int32_t src_h,
                  std::span<const std::uint8_t> bits, std::span<const std::uint8_t>) override {
    rows.push_back(bits.data());
    held.push_back(budget_.held());
    return src_h;
  }

  std::vector<const std::uint8_t*> rows;
  std::vector<std::size_t> held;

 private:
  const PageImageBudget& budget_;
};

TEST(PdfPageImages, EveryPageOfADocumentIsRenderedIntoTheSameBuffer) {
  const auto log = testing::CaptureLogger::install();
  auto document = platform::make_poppler_pdf_renderer()->load_from_file(
      (std::filesystem::path(QUORVANE_FIXTURES_DIR) / "three_pages.pdf").string());
  ASSERT_TRUE(document) << document.error();
  PageImageBudget budget;
  PointerDc dc(budget);
  ASSERT_TRUE(render_pdf_pages(**document, 3, dc, "Laser", "Drei", &budget));

  ASSERT_EQ(dc.rows.size(), 3u);
  EXPECT_EQ(dc.rows[1], dc.rows[0]);
  EXPECT_EQ(dc.rows[2], dc.rows[0]);
  // One page of four-byte pixels at 100 dpi is held while drawing, and given back after.
  const auto size = (*(*document)->page(0))->size();
  const RenderSize px = pdf_render_size(100, 100, size->width, size->height);
  const std::size_t image = std::size_t{px.px_w} * px.px_h * 4;
  for (std::size_t held : dc.held) {
    EXPECT_GE(held, image);
    EXPECT_LT(held, image + 4096);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(PageImageBudget, AJobWaitsUntilAnotherGivesItsShareBack) {
  PageImageBudget budget(100);
  auto first = budget.acquire(80);
  auto second = std::async(std::launch::async, [&] { return budget.acquire(50).bytes(); });
  // The second job is inside acquire and cannot get past it while the first holds 80 of 100.
  while (budget.waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(budget.held(), 80u);
  first = {};
  EXPECT_EQ(second.get(), 50u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(PageImageBudget, SharesWithinTheLimitAndLargePagesAlone) {
  PageImageBudget budget(100);
  {
    auto a = budget.acquire(40);
    auto b = budget.acquire(60);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 0u);
  // Larger than the whole budget: granted when nothing else is held, so it still prints.
  auto huge = budget.acquire(250);
  EXPECT_EQ(budget.held(), 250u);
}

}  // namespace
}  // namespace quorvane::printing
