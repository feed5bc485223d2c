#pragma once
// The threading rule of the program, stated once: GTK, WebKit and every shell object (windows,
// pages, tray) belong to the main thread, which runs the GLib main loop. Poller and command tasks
// never touch them; they reach the main thread only through post_to_main().

#include <functional>
#include <source_location>

namespace quorvane::shell {

// Any thread. Queues fn to run on the main loop, after everything posted before it; it never
// runs inside the caller, also when the caller is the main thread. An exception escaping fn is
// logged and dropped. Work posted before the loop runs waits for it.
void post_to_main(std::function<void()> fn);

// True on the thread that started the process (the one that runs the main loop).
bool on_main_thread();

namespace detail {
[[noreturn]] void stop_off_main_thread(const std::source_location& where);
}  // namespace detail

// The first line of every main-thread-only function: a debug build stops the process with the
// caller's place when another thread calls it; a release build checks nothing.
inline void expect_main_thread(
    [[maybe_unused]] std::source_location where = std::source_location::current()) {
#ifndef NDEBUG
  if (!on_main_thread()) detail::stop_off_main_thread(where);
#endif
}

}  // namespace quorvane::shell
