#pragma once
// The waiting part of AsyncMutex and Notifier: a FIFO of suspended tasks and one flag, under one
// lock. Each waiter resumes exactly once: granted by its primitive, or cancelled through its
// cancellation slot, in which case it leaves the queue without a trace.
//
// Not built on asio's experimental channel: in Boost 1.81 cancelling the last waiting receive of
// a buffered channel leaves it refusing every later try_send, which loses a notifier's wake-up and
// the mutex's token for good.

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "async/runtime.hpp"

namespace quorvane::async::detail {

class WaitQueue {
 public:
  // Suspends the calling task unless claim(flag) returns true at once (then it resumes without
  // waiting, on its own executor, never inline). Throws operation_aborted when cancelled.
  template <class Claim>
  Task<void> wait(Claim claim) {
    // The operation is made in a statement of its own: g++ 12 destroys temporaries of a co_await
    // expression twice, and this one owns a reference to the state.
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(boost::system::error_code)>(
        [state = state_, claim](auto handler) mutable {
          using Handler = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(state->mutex);
          if (claim(state->flag)) {
            lock.unlock();
            WaiterImpl<Handler>(std::move(handler)).complete({});
            return;
          }
          auto waiter = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
          state->waiters.push_back(waiter);
          if (slot.is_connected()) {
            slot.assign(
                [state, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
                  if (type == boost::asio::cancellation_type::none) return;
                  std::unique_lock guard(state->mutex);
                  auto w = weak.lock();
                  if (!w) return;
                  auto it = std::find(state->waiters.begin(), state->waiters.end(), w);
                  if (it == state->waiters.end()) return;  // already granted
                  state->waiters.erase(it);
                  guard.unlock();
                  w->complete(boost::asio::error::operation_aborted);
                });
          }
        },
        boost::asio::use_awaitable);
    co_await std::move(operation);
  }

  // Grants the first waiter and returns true; when nobody waits, runs on_idle(flag) instead and
  // returns false. Both under the lock.
  template <class OnIdle>
  bool wake_one_or(OnIdle on_idle) {
    std::unique_lock lock(state_->mutex);
    if (state_->waiters.empty()) {
      on_idle(state_->flag);
      return false;
    }
    auto first = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    lock.unlock();
    first->complete({});
    return true;
  }

  // Runs f(flag) under the lock and returns its result.
  template <class F>
  auto with_flag(F f) {
    std::lock_guard lock(state_->mutex);
    return f(state_->flag);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    // Resumes the waiter on its own executor; never inline, so no lock of ours is held then.
    void complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler, executor());
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  // Shared with the cancellation handlers, which may outlive the primitive.
  struct State {
    std::mutex mutex;
    bool flag = false;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvane::async::detail
