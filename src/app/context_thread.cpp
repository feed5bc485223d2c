/*
 * Runs a body on a joinable POSIX thread with a fixed stack size and its own name, then waits for
 * it to end. Any failure to set up or create the thread comes back as the system's error text. A
 * failed context thread is reported on standard error, and the process ends at once.
 */
#include "app/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error_text.hpp"

namespace quorvane::app {
namespace detail {
namespace {

// Lives on run_joined's stack. Handing its address to the thread is valid only because run_joined
// joins before it returns.
struct Start {
  const char* name;
  void (*body)(void*);
  void* arg;
};

void* trampoline(void* p) {
  auto* start = static_cast<Start*>(p);
  pthread_setname_np(pthread_self(), start->name);
  start->body(start->arg);
  return nullptr;
}

}  // namespace

std::optional<std::string> run_joined(const char* name, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return core::strerror_text(err);
  if (int err = pthread_attr_setstacksize(&attr, kContextThreadStackSize); err != 0) {
    pthread_attr_destroy(&attr);
    return core::strerror_text(err);
  }
  Start start{name, body, arg};
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, trampoline, &start);
  // The attributes are needed only by pthread_create, so they are destroyed whether or not
  // creation succeeded.
  pthread_attr_destroy(&attr);
  if (err != 0) return core::strerror_text(err);
  // Blocks until body returns, so start and whatever arg points to outlive the thread.
  pthread_join(thread, nullptr);
  return std::nullopt;
}

}  // namespace detail

void exit_on_context_thread_error(const ContextThreadError& error) {
  if (error.kind == ContextThreadError::Kind::CannotCreate) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", error.text.c_str());
  } else {
    std::fprintf(stderr, "building the application context failed: %s\n", error.text.c_str());
  }
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors, so the fflush above is what gets the line
  // out.
  std::_Exit(101);
}

}  // namespace quorvane::app
