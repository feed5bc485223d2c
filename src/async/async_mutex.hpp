#pragma once
// A fair asynchronous mutex: waiting suspends the coroutine, not its thread, and waiters get the
// lock in the order they asked for it. Safe to use from any thread of the runtime.

#include <optional>
#include <type_traits>
#include <utility>

#include "async/runtime.hpp"
#include "async/wait_queue.hpp"

namespace quorvane::async {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or released; movable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] Task<Guard> lock();
  // Takes the lock at once or reports it busy (nullopt); never waits.
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  void unlock();

  // flag: held. unlock hands the lock straight to the first waiter, so it stays held and a
  // try_lock in between cannot jump the queue.
  detail::WaitQueue queue_;
};

namespace detail {
// What a coroutine call returns: its body runs only when that is awaited.
template <class R>
concept Awaitable = requires(R& r) {
  r.await_ready();
};
}  // namespace detail

// A value behind its own AsyncMutex, reached only through a plain callable that runs under the
// lock. The callable cannot suspend, so no holder waits for anything (another lock, a request,
// a print, a sleep) with the value locked.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock, runs f(value), releases the lock and yields f's result.
  template <class F>
  [[nodiscard]] Task<std::invoke_result_t<F&, T&>> with(F f) {
    static_assert(!detail::Awaitable<std::invoke_result_t<F&, T&>>,
                  "the callable runs under the lock: it must not be a coroutine");
    const auto guard = co_await mutex_.lock();
    co_return f(value_);
  }

  // The same for an f that blocks, such as a file write: it runs on the blocking pool while the
  // lock is held, so that two such changes and their writes never interleave.
  template <class F>
  [[nodiscard]] Task<std::invoke_result_t<F&, T&>> with_blocking(F f) {
    static_assert(!detail::Awaitable<std::invoke_result_t<F&, T&>>,
                  "the callable runs under the lock: it must not be a coroutine");
    const auto guard = co_await mutex_.lock();
    co_return co_await run_blocking([&f, this] { return f(value_); });
  }

  // f(value) only if the lock is free now, never waiting: f's result, or nullopt when busy; for
  // an f that yields nothing, whether it ran.
  template <class F>
  [[nodiscard]] auto try_with(F&& f) {
    using R = std::invoke_result_t<F&, T&>;
    static_assert(!detail::Awaitable<R>,
                  "the callable runs under the lock: it must not be a coroutine");
    auto guard = mutex_.try_lock();
    if constexpr (std::is_void_v<R>) {
      if (guard) f(value_);
      return guard.has_value();
    } else {
      if (!guard) return std::optional<R>();
      return std::optional<R>(f(value_));
    }
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvane::async
