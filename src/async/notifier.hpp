#pragma once
// Wakes one waiting task. A wake-up given while nobody waits is stored (at most one) and
// completes the next wait at once, so a stop given between two waits is never lost.

#include "async/runtime.hpp"
#include "async/wait_queue.hpp"

namespace quorvane::async {

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Thread-safe; never blocks.
  void notify_one();
  // Completes on the next wake-up, or at once when one is stored. Cancellable: a dropped wait
  // leaves no trace and consumes nothing (a wake-up that reached a wait at the moment it was
  // cancelled is stored again).
  [[nodiscard]] Task<void> notified();

 private:
  detail::WaitQueue queue_;  // flag: a stored wake-up
};

}  // namespace quorvane::async
