#pragma once
// Wakes one waiting task. A wake-up given while nobody waits is stored (at most one) and
// completes the next wait at once, so a stop given between two waits is never lost.

#include "async/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quorvane::async {

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Thread-safe; never blocks.
  void notify_one();
  // Completes on the next wake-up, or at once when one is stored. Cancellable: a dropped wait
  // leaves no trace and consumes nothing.
  [[nodiscard]] Task<void> notified();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quorvane::async
