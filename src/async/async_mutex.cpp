#include "async/async_mutex.hpp"

namespace quorvane::async {

AsyncMutex::AsyncMutex() : token_(executor(), 1) { token_.try_send(boost::system::error_code{}); }

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await token_.async_receive(boost::asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  bool taken = false;
  token_.try_receive([&](boost::system::error_code) { taken = true; });
  if (!taken) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::unlock() { token_.try_send(boost::system::error_code{}); }

}  // namespace quorvane::async
