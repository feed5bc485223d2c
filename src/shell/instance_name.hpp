#pragma once
// The running program's well-known name on the session bus, through which a second start of
// the program asks it to bring its window to the front.
//
// Thread: the main thread; ask_instance_to_show() runs before any main loop does.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvane::shell {

inline constexpr const char* kInstanceBusName = "com.marlesk.quorvane";

class InstanceName {
 public:
  // Exports the Show method and asks for the name. Nothing waits for the bus daemon's answer:
  // the name is ours as soon as the daemon has read the request, whether or not the main loop
  // runs by then. While another program holds the name (one of another data folder) this one
  // queues for it. nullptr without a session bus.
  static std::unique_ptr<InstanceName> claim();
  ~InstanceName();
  InstanceName(const InstanceName&) = delete;
  InstanceName& operator=(const InstanceName&) = delete;

  // show brings the window to the front and is false when there is none (no display). Calls
  // that came before a handler was set are answered now.
  void set_show_handler(std::function<bool()> show);

  struct Impl;

 private:
  explicit InstanceName(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class ShowOutcome {
  Shown,       // the running program has shown its window
  NoWindow,    // it runs without a display
  NotReached,  // no session bus, or no answer from process pid under the name within limit
};

// For a second start: asks the program with process id pid to show its window, once it owns
// the name. Waits at most limit in all.
ShowOutcome ask_instance_to_show(pid_t pid, std::chrono::milliseconds limit);

}  // namespace quorvane::shell
