/*
 * Spaces repeated spooler requests with doubling pauses inside one time limit, and runs print
 * calls on the blocking pool.
 */
#include "network/spooler_wait.hpp"

#include <algorithm>

namespace quorvane::network {

std::optional<SpoolerBackoff::Clock::duration> SpoolerBackoff::next_pause(Clock::time_point now) {
  if (!since_) {
    since_ = now;
    pause_ = timings_.first_pause;
  }
  const Clock::time_point end = *since_ + timings_.limit;
  if (now >= end) return std::nullopt;
  const Clock::duration pause = std::min(pause_, end - now);
  // With 10 ms and a 500 ms maximum the pauses are 10, 20, 40 up to 320, then 500 each, the last
  // cut to end at the limit.
  pause_ = std::min<Clock::duration>(pause_ * 2, timings_.max_pause);
  return pause;
}

async::Task<bool> SleepingSpoolerWait::pause() {
  const auto pause = backoff_.next_pause(SpoolerBackoff::Clock::now());
  if (!pause) co_return false;
  co_await async::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(*pause));
  co_return true;
}

async::Task<void> SleepingSpoolerWait::run_blocking(const std::function<void()>& call) {
  co_await async::run_blocking([&call] { call(); });
}

}  // namespace quorvane::network
