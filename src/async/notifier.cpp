#include "async/notifier.hpp"

namespace quorvane::async {

Notifier::Notifier() : channel_(executor(), 1) {}

void Notifier::notify_one() {
  // A full slot means a wake-up is already stored; a second one adds nothing.
  channel_.try_send(boost::system::error_code{});
}

Task<void> Notifier::notified() { co_await channel_.async_receive(boost::asio::use_awaitable); }

}  // namespace quorvane::async
