#pragma once
// The process's asynchronous runtime: one io_context served by a pool of worker threads, and a
// separate pool for blocking calls (printing, printer listing, file writes) so that the workers
// stay responsive. Both are created on first use and live until the process ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvane::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The runtime's io_context; max(4, cores) worker threads run it.
boost::asio::io_context& runtime();
boost::asio::any_io_executor executor();

// The pool that run_blocking() hands work to.
boost::asio::thread_pool& blocking_pool();

// Runs a coroutine as a detached task on the runtime. An exception that escapes the task is
// swallowed; tasks are expected to turn their failures into results or log lines themselves.
void spawn(Task<void> task);

// Runs a blocking callable on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. Not cancellable: the call runs to its end.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          boost::asio::post(blocking_pool(), [&f, &error, ex, h = std::move(handler)]() mutable {
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::post(boost::asio::get_associated_executor(h, ex), std::move(h));
          });
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [&](auto handler) {
          boost::asio::post(
              blocking_pool(), [&f, &error, &result, ex, h = std::move(handler)]() mutable {
                try {
                  result.emplace(f());
                } catch (...) {
                  error = std::current_exception();
                }
                boost::asio::post(boost::asio::get_associated_executor(h, ex), std::move(h));
              });
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

// Suspends the coroutine for the given duration on its own executor.
Task<void> sleep_for(std::chrono::milliseconds duration);

// Runs a task to its end from a thread outside the runtime and returns its result. For the
// program entry and tests; never call it from a runtime worker.
template <class T>
T block_on(Task<T> task) {
  auto future = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

}  // namespace quorvane::async
