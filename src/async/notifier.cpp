#include "async/notifier.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvane::async {

Notifier::Notifier() = default;

void Notifier::notify_one() {
  // With nobody waiting the wake-up is stored; a second one adds nothing.
  queue_.wake_one_or([](bool& stored) { stored = true; });
}

Task<void> Notifier::notified() {
  co_await queue_.wait([](bool& stored) { return std::exchange(stored, false); });
  // Granted, but the task was cancelled meanwhile (it lost a race): whoever cancelled it drops
  // this result, so hand the wake-up on instead of losing it.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    notify_one();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace quorvane::async
