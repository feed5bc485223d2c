#pragma once
// A fair asynchronous mutex: waiting suspends the coroutine, not its thread, and waiters get the
// lock in the order they asked for it. Safe to use from any thread of the runtime.

#include <optional>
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

// A value behind its own AsyncMutex.
template <class T>
class Locked {
 public:
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  [[nodiscard]] Task<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }
  [[nodiscard]] std::optional<Access> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvane::async
