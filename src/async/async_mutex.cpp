/*
 * AsyncMutex keeps its held flag inside the wait queue: lock and try_lock set it only when it is
 * clear, and unlock either hands it to the first waiter or clears it.
 */
#include "async/async_mutex.hpp"

namespace quorvane::async {

AsyncMutex::AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await queue_.wait([](bool& held) { return !std::exchange(held, true); });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!queue_.with_flag([](bool& held) { return !std::exchange(held, true); })) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::unlock() {
  queue_.wake_one_or([](bool& held) { held = false; });
}

}  // namespace quorvane::async
