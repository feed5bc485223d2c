#pragma once
// Double clicks made from single presses, for a tray that only hears about single presses (a
// StatusNotifierItem's activations). Same rule as GDK's own: the second press of the same button
// within the double-click time, measured from the first press, is a double click; the press
// after a double click starts a new pair.

#include <cstdint>
#include <optional>

namespace quorvane::shell {

class DoubleClickDetector {
 public:
  // now_us: a monotonic clock in microseconds; double_click_ms: the desktop's setting.
  bool press(int button, std::int64_t now_us, int double_click_ms) {
    const bool is_double = first_ && first_->button == button &&
                           now_us - first_->at_us <= std::int64_t{double_click_ms} * 1000;
    if (is_double) {
      first_.reset();
    } else {
      first_ = Press{button, now_us};
    }
    return is_double;
  }

 private:
  struct Press {
    int button;
    std::int64_t at_us;
  };
  std::optional<Press> first_;
};

}  // namespace quorvane::shell
