/*
 * Checks the tray menu builders and the double-click detector. make_menu_item checks one item's id
 * and text, and make_menu checks the list as a whole; both return an expected whose error is a
 * text naming the item. DoubleClickDetector is fed one press at a time and keeps the earlier press
 * between calls, so each case needs a fresh detector.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <array>

#include "shell/tray_click.hpp"

namespace quorvane::shell {
namespace {

TEST(TrayMenu, ItemsKeepTheirFieldsAndOrder) {
  auto show = make_menu_item("show", "Quorvane öffnen", true);
  auto status = make_menu_item("status", "Status: Getrennt", false);
  ASSERT_TRUE(show && status);
  auto menu = make_menu({*show, *status});
  ASSERT_TRUE(menu) << menu.error();
  ASSERT_EQ(menu->items.size(), 2u);
  EXPECT_EQ(menu->items[0].id, "show");
  EXPECT_EQ(menu->items[0].text, "Quorvane öffnen");
  EXPECT_TRUE(menu->items[0].enabled);
  EXPECT_EQ(menu->items[1].id, "status");
  EXPECT_FALSE(menu->items[1].enabled);
}

// An id must be non-empty, valid UTF-8 and unique within one menu, and an item's text must be
// valid UTF-8. The duplicate check belongs to make_menu, so items written as plain aggregates
// still reach it.
TEST(TrayMenu, RefusesItemsAMenuEventCouldNotName) {
  EXPECT_EQ(make_menu_item("", "Leer", true).error(), "menu item id is empty");
  EXPECT_EQ(make_menu_item("a\xff", "x", true).error(), "menu item id is not valid UTF-8");
  EXPECT_EQ(make_menu_item("quit", "Be\xc3", true).error(),
            "menu item quit: text is not valid UTF-8");
  EXPECT_EQ(make_menu({{"quit", "Beenden", true}, {"quit", "Schliessen", true}}).error(),
            "menu item id quit is used twice");
}

// Trace of one case with a 400 ms window: presses at 0 and 401 do not pair, since 401 > 400. The
// press at 500 becomes the new first press, and 700 − 500 = 200 makes a double. A double uses up
// its pair, and presses of different buttons never pair.
TEST(DoubleClickDetector, PairsPressesOfOneButtonWithinTheDoubleClickTime) {
  constexpr int kWindowMs = 400;
  struct Press {
    int button;
    std::int64_t at_ms;
    bool is_double;
  };
  const struct {
    const char* name;
    std::vector<Press> presses;
  } cases[] = {
      {"one press", {{1, 0, false}}},
      {"two presses inside the time", {{1, 0, false}, {1, 250, true}}},
      {"the second exactly at the limit", {{1, 0, false}, {1, 400, true}}},
      {"the second just too late", {{1, 0, false}, {1, 401, false}}},
      {"a late second press pairs with a third", {{1, 0, false}, {1, 500, false}, {1, 700, true}}},
      {"the press after a double starts anew", {{1, 0, false}, {1, 100, true}, {1, 200, false}}},
      {"two buttons are no double", {{1, 0, false}, {2, 100, false}, {2, 200, true}}},
      {"the middle button pairs like the first", {{2, 0, false}, {2, 300, true}}},
  };
  for (const auto& c : cases) {
    DoubleClickDetector detector;
    for (std::size_t i = 0; i < c.presses.size(); ++i) {
      const Press& p = c.presses[i];
      // The offset is scaled by 1000 and added to a nonzero base, so 401 ms becomes 5,401,000. The
      // window is still passed as kWindowMs.
      EXPECT_EQ(detector.press(p.button, 5'000'000 + p.at_ms * 1000, kWindowMs), p.is_double)
          << c.name << ", press " << i + 1;
    }
  }
}

}  // namespace
}  // namespace quorvane::shell
