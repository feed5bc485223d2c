#pragma once
// The threading rule of the program, stated once: GTK, WebKit and every shell object (windows,
// pages, tray) belong to the main thread, which runs the GLib main loop. Poller and command tasks
// never touch them; they reach the main thread only through post_to_main().

#include <functional>

namespace quorvane::shell {

// Any thread. Queues fn to run on the main loop, after everything posted before it; it never
// runs inside the caller, also when the caller is the main thread. An exception escaping fn is
// logged and dropped. Work posted before the loop runs waits for it.
void post_to_main(std::function<void()> fn);

// True on the thread that started the process (the one that runs the main loop).
bool on_main_thread();

}  // namespace quorvane::shell
