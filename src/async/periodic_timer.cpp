/*
 * Keeps the next grid point in next_: due() waits for it without moving it, and tick() waits and
 * then advances.
 */
#include "async/periodic_timer.hpp"

namespace quorvane::async {

PeriodicTimer::PeriodicTimer(boost::asio::any_io_executor executor, Clock::duration period)
    : timer_(std::move(executor)), period_(period), next_(Clock::now()) {}

Task<void> PeriodicTimer::due() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
}

// Adds one period per call, whatever the current time is.
void PeriodicTimer::consume() { next_ += period_; }

Task<void> PeriodicTimer::tick() {
  co_await due();
  consume();
}

}  // namespace quorvane::async
