/*
 * Creates the io_context and its workers on the first call to runtime() or executor(), and the
 * blocking pool on the first call to blocking_pool(); spawn() starts tasks on that context.
 */
#include "async/runtime.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace quorvane::async {
namespace {

struct Runtime {
  boost::asio::io_context context;
  // Keeps run() from returning while no work is queued, so the workers stay alive.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::vector<std::thread> workers;

  Runtime() {
    // hardware_concurrency() may report 0; then, as with up to four cores, four workers run.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([this] { context.run(); });
    }
  }
};

// Never destroyed: pollers and removal threads may still run when static destructors do.
Runtime& instance() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

boost::asio::io_context& runtime() { return instance().context; }

boost::asio::any_io_executor executor() { return instance().context.get_executor(); }

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(
      std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

void spawn(Task<void> task) {
  // The empty completion handler receives any escaped exception and drops it.
  boost::asio::co_spawn(executor(), std::move(task), [](std::exception_ptr) {});
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorvane::async
