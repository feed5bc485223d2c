#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/notifier.hpp"
#include "async/periodic_timer.hpp"
#include "async/runtime.hpp"

namespace quorvane::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// True when the wait finished before the timeout; the losing branch is cancelled.
Task<bool> completes_within(Task<void> wait, std::chrono::milliseconds timeout) {
  auto which = co_await (std::move(wait) || sleep_for(timeout));
  co_return which.index() == 0;
}

TEST(Notifier, StoresAtMostOneWakeUp) {
  Notifier notifier;
  notifier.notify_one();
  notifier.notify_one();
  EXPECT_TRUE(block_on(completes_within(notifier.notified(), 2s)));
  EXPECT_FALSE(block_on(completes_within(notifier.notified(), 100ms)));
}

TEST(Notifier, WakesAWaiterAndALostRaceConsumesNothing) {
  Notifier notifier;
  // A wait that lost its race leaves no trace ...
  EXPECT_FALSE(block_on(completes_within(notifier.notified(), 20ms)));
  // ... so a wake-up given afterwards is still there for the next wait.
  notifier.notify_one();
  EXPECT_TRUE(block_on(completes_within(notifier.notified(), 2s)));

  std::atomic<bool> woke{false};
  std::atomic<bool> waiting{false};
  // Parameters, not lambda captures: the coroutine outlives the expression that spawns it.
  spawn([](Notifier* n, std::atomic<bool>* started, std::atomic<bool>* done) -> Task<void> {
    *started = true;
    co_await n->notified();
    *done = true;
  }(&notifier, &waiting, &woke));
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  notifier.notify_one();
  for (int i = 0; i < 200 && !woke; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woke);
}

// Whether the wait completes before a plain timer set for `then`. On a context of one thread,
// timers that have both expired complete earliest deadline first, so the answer is the same
// however late a loaded machine gets round to them.
bool completes_before(boost::asio::io_context& context, Task<void> wait,
                      PeriodicTimer::Clock::time_point then) {
  std::optional<bool> won;
  boost::asio::co_spawn(
      context,
      [&]() -> Task<void> {
        boost::asio::steady_timer other(context, then);
        auto which = co_await (std::move(wait) || other.async_wait(boost::asio::use_awaitable));
        won = which.index() == 0;
      },
      boost::asio::detached);
  context.restart();
  context.run();
  return won.value_or(false);
}

TEST(PeriodicTimer, FirstTickAtOnceThenCatchesUpOnePerWaitOnAFixedGrid) {
  // Every check is against the timer's own grid: a machine that oversleeps misses more ticks.
  constexpr auto kPeriod = 300ms;
  boost::asio::io_context context;
  PeriodicTimer timer(context.get_executor(), kPeriod);
  const auto grid = timer.next_deadline();
  EXPECT_TRUE(completes_before(context, timer.tick(), grid + kPeriod))
      << "the first tick is due at once";
  EXPECT_EQ(timer.next_deadline(), grid + kPeriod);

  // Miss the ticks due at 1, 2 and 3 periods, or more.
  std::this_thread::sleep_for(kPeriod * 3.5);
  const auto missed = (PeriodicTimer::Clock::now() - grid) / kPeriod;
  EXPECT_GE(missed, 3);
  for (long k = 1; k <= missed; ++k) {
    // A missed tick completes at once, not a period after the wait began.
    EXPECT_TRUE(completes_before(context, timer.tick(), grid + kPeriod * (k + 1)))
        << "missed tick " << k;
    EXPECT_EQ(timer.next_deadline(), grid + kPeriod * (k + 1));
  }
  // Caught up: the next tick waits for its place on the grid, not a period from now.
  const auto place = timer.next_deadline();
  EXPECT_FALSE(completes_before(context, timer.due(), place - 1ms));
  EXPECT_TRUE(completes_before(context, timer.tick(), place + kPeriod));
  EXPECT_GE(PeriodicTimer::Clock::now(), place);
  EXPECT_EQ(timer.next_deadline(), place + kPeriod);
}

TEST(PeriodicTimer, DueDoesNotConsumeTheTick) {
  block_on([]() -> Task<void> {
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, 10s);
    co_await timer.due();
    co_await timer.due();  // still due
    timer.consume();
    EXPECT_FALSE(co_await completes_within(timer.due(), 20ms));
  }());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  // One thread runs the waiters, so they start waiting in the order they were spawned.
  boost::asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 6; ++i) {
    boost::asio::co_spawn(
        context,
        [&, i]() -> Task<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
        },
        boost::asio::detached);
  }
  context.run_for(50ms);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // A try while others wait does not jump the queue.
  first->release();
  EXPECT_FALSE(mutex.try_lock().has_value());
  context.restart();
  context.run_for(200ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

Task<void> lock_and_release(AsyncMutex& mutex) { (void)co_await mutex.lock(); }

TEST(AsyncMutex, AGiveUpWaiterLeavesNoTrace) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  // This waiter gives up; releasing afterwards must still hand the lock on.
  EXPECT_FALSE(block_on(completes_within(lock_and_release(mutex), 20ms)));
  held->release();
  EXPECT_TRUE(block_on(completes_within(lock_and_release(mutex), 2s)));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 50;
  struct Shared {
    AsyncMutex& mutex;
    int& counter;
    std::atomic<int>& inside;
    std::atomic<bool>& overlap;
    std::atomic<int>& done;
  } shared{mutex, counter, inside, overlap, done};
  for (int t = 0; t < kTasks; ++t) {
    spawn([](Shared* s) -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await s->mutex.lock();
        if (s->inside.fetch_add(1) != 0) s->overlap = true;
        const int seen = s->counter;
        co_await sleep_for(0ms);  // suspend while holding it
        s->counter = seen + 1;
        s->inside.fetch_sub(1);
      }
      ++s->done;
    }(&shared));
  }
  for (int i = 0; i < 1000 && done < kTasks; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kTasks);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(Locked, TheCallableRunsUnderTheLockAndItsResultComesBack) {
  Locked<std::vector<int>> shared(std::vector<int>{1});
  const auto size = block_on(shared.with([&](std::vector<int>& value) {
    value.push_back(2);
    EXPECT_FALSE(shared.try_with([](std::vector<int>&) {}));
    EXPECT_EQ(shared.try_with([](const std::vector<int>& v) { return v.size(); }), std::nullopt);
    return value.size();
  }));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(shared.try_with([](const std::vector<int>& v) { return v; }), (std::vector<int>{1, 2}));
  EXPECT_TRUE(shared.try_with([](std::vector<int>& value) { value.push_back(3); }));

  // A callable that throws leaves the lock free.
  EXPECT_THROW(block_on(shared.with([](std::vector<int>&) { throw std::runtime_error("x"); })),
               std::runtime_error);
  EXPECT_EQ(shared.try_with([](const std::vector<int>& v) { return v.size(); }), 3u);
}

TEST(RunBlocking, ReturnsValuesRethrowsAndRunsOffTheWorker) {
  const auto [value, same_thread] = block_on([]() -> Task<std::pair<int, bool>> {
    const auto worker = std::this_thread::get_id();
    const auto blocking = co_await run_blocking([] { return std::this_thread::get_id(); });
    const int v = co_await run_blocking([] { return 41 + 1; });
    co_return std::pair{v, blocking == worker};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(same_thread);

  int side_effect = 0;
  block_on(run_blocking([&] { side_effect = 7; }));
  EXPECT_EQ(side_effect, 7);

  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("printer gone"); })),
               std::runtime_error);
  EXPECT_THROW(block_on(run_blocking([] { throw std::logic_error("void too"); })),
               std::logic_error);

  // A move-only result comes through.
  auto ptr = block_on(run_blocking([] { return std::make_unique<int>(5); }));
  EXPECT_EQ(*ptr, 5);
}

}  // namespace
}  // namespace quorvane::async
