// The real program's tray as a tray host sees it over D-Bus (status-notifier-watcher as the
// host's watcher): the item, its tooltip and picture, the menu, and what activations and menu
// clicks do to the main window and the process.

#include <gtest/gtest.h>

#include <optional>

#include "desktop_program.hpp"

namespace quorvane::testing {
namespace {

class TrayHostTest : public DesktopProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program()); }

  void hide_by_closing() {
    x_.request_close(*window_);
    ASSERT_TRUE(x_.wait_viewable(*window_, false));
  }

  // After a round trip through the program's loop, so that a wrong show would have happened.
  void expect_still_hidden() {
    ASSERT_TRUE(host_.sync(*item_));
    EXPECT_FALSE(x_.viewable(*window_));
  }
};

TEST_F(TrayHostTest, ItemCarriesTooltipPictureAndTheThreeEntriesWithStatusGreyed) {
  EXPECT_EQ(item_->owner.front(), ':');

  VariantPtr tooltip = host_.property(*item_, "ToolTip");
  ASSERT_TRUE(tooltip);
  ASSERT_TRUE(g_variant_is_of_type(tooltip.get(), G_VARIANT_TYPE("(sa(iiay)ss)")));
  const gchar* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Quorvane - Cloud Print Client");

  // The full 512 x 512 picture is among the pixmaps, in ARGB32.
  VariantPtr pixmaps = host_.property(*item_, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  bool full_size = false;
  for (gsize i = 0; i < g_variant_n_children(pixmaps.get()); ++i) {
    VariantPtr pixmap(g_variant_get_child_value(pixmaps.get(), i));
    gint32 width = 0;
    gint32 height = 0;
    g_variant_get_child(pixmap.get(), 0, "i", &width);
    g_variant_get_child(pixmap.get(), 1, "i", &height);
    VariantPtr bytes(g_variant_get_child_value(pixmap.get(), 2));
    if (width == 512 && height == 512 && g_variant_n_children(bytes.get()) == 512u * 512u * 4u)
      full_size = true;
  }
  EXPECT_TRUE(full_size);

  const auto entries = host_.menu(*item_);
  ASSERT_EQ(entries.size(), 3u);
  const std::pair<const char*, bool> expected[] = {
      {"Quorvane öffnen", true}, {"Status: Getrennt", false}, {"Beenden", true}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].label, expected[i].first);
    EXPECT_EQ(entries[i].enabled, expected[i].second) << entries[i].label;
  }

  EXPECT_EQ(program_.log_text().find("Autostart: Quorvane läuft im Hintergrund"), std::string::npos)
      << "only a start by the autostart entry says it runs in the background";
}

TEST_F(TrayHostTest, OneActivationLeavesTheHiddenWindowHiddenTwoShowIt) {
  struct Case {
    const char* method;
    bool twice;
    bool shows;
  };
  // The single one uses the other button than the pair after it, so the pair cannot borrow it.
  constexpr Case kCases[] = {
      {"Activate", false, false},
      {"SecondaryActivate", true, true},
      {"Activate", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.method << (c.twice ? " twice" : " once"));
    if (x_.viewable(*window_)) hide_by_closing();
    ASSERT_TRUE(c.twice ? host_.activate_twice(*item_, c.method)
                        : host_.activate(*item_, c.method));
    if (c.shows) {
      EXPECT_TRUE(x_.wait_viewable(*window_, true));
    } else {
      expect_still_hidden();
    }
  }
  EXPECT_TRUE(program_.running());
}

TEST_F(TrayHostTest, MenuOpensTheWindowIgnoresTheGreyedStatusAndQuitEndsWithZero) {
  hide_by_closing();
  ASSERT_TRUE(host_.click(*item_, "Status: Getrennt"));
  expect_still_hidden();
  EXPECT_EQ(host_.menu(*item_).at(1).label, "Status: Getrennt");

  ASSERT_TRUE(host_.click(*item_, "Quorvane öffnen"));
  EXPECT_TRUE(x_.wait_viewable(*window_, true));

  // minimize_to_tray is on (the default), and still "Beenden" ends the program.
  std::string error;
  EXPECT_TRUE(host_.click(*item_, "Beenden", &error)) << error;
  EXPECT_EQ(program_.wait_for_exit(), 0) << program_.error_output();
}

}  // namespace
}  // namespace quorvane::testing
