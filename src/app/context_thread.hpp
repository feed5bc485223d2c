#pragma once
// Runs one piece of work on a thread of its own with an 8 MiB stack and waits for it: the
// application context is large and is built on that thread's stack.

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quorvane::app {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

struct ContextThreadError {
  enum class Kind { CannotCreate, Aborted };
  Kind kind;
  std::string text;  // the system's description, or what ended the thread
};

namespace detail {
// Starts a thread with kContextThreadStackSize bytes of stack running body(arg), named name,
// and joins it. Returns the system's description when the thread cannot be created.
std::optional<std::string> run_joined(const char* name, void (*body)(void*), void* arg);
}  // namespace detail

// Runs work on the context thread and returns what it returned. An exception escaping work
// becomes an Aborted error.
template <class F>
std::expected<std::invoke_result_t<F&>, ContextThreadError> run_on_context_thread(F work) {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    F* work;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;
  } slot{&work, std::nullopt, nullptr};
  auto body = [](void* arg) {
    auto* s = static_cast<Slot*>(arg);
    try {
      if constexpr (std::is_void_v<R>) {
        (*s->work)();
        s->result.emplace(true);
      } else {
        s->result.emplace((*s->work)());
      }
    } catch (...) {
      s->error = std::current_exception();
    }
  };
  if (auto failed = detail::run_joined("quorvane-ctx", body, &slot)) {
    return std::unexpected(
        ContextThreadError{ContextThreadError::Kind::CannotCreate, std::move(*failed)});
  }
  if (slot.error || !slot.result) {
    std::string what = "unknown error";
    try {
      if (slot.error) std::rethrow_exception(slot.error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    return std::unexpected(ContextThreadError{ContextThreadError::Kind::Aborted, std::move(what)});
  }
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*slot.result);
  }
}

// Writes the start-up report of a failed context thread to the standard error stream and ends
// the process with exit code 101 at once: "unable to create thread with 8MiB stack: <error>",
// or a line saying that building the application context failed.
[[noreturn]] void exit_on_context_thread_error(const ContextThreadError& error);

}  // namespace quorvane::app
