#pragma once
// A tick on a fixed grid: the first tick is due at once, then one every period. Ticks missed
// while nobody waited complete one per wait, back to back, until the grid has caught up; the grid
// itself never shifts. Owned and awaited by one task at a time.

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "async/runtime.hpp"

namespace quorvane::async {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicTimer(boost::asio::any_io_executor executor, Clock::duration period);

  // Waits for the next due tick and consumes it.
  [[nodiscard]] Task<void> tick();
  // Waits until a tick is due without consuming it; pair with consume(). Racing branches use
  // this split so that a tick that completes in a losing branch is not lost.
  [[nodiscard]] Task<void> due();
  void consume();

  Clock::time_point next_deadline() const { return next_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace quorvane::async
