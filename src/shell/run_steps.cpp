/*
 * Shared steps around the program's own code: a run-event handler's std::exception is logged,
 * setup steps run in order until the first failure ends the process, and managed state is looked
 * up by type, aborting when absent.
 */
#include "shell/run_steps.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace quorvane::shell::detail {

void deliver_event(const RunEventHandler& handler, AppHandle app, RunEvent& event) {
  if (!handler) return;
  try {
    handler(app, event);
  } catch (const std::exception& e) {
    core::log::error(core::log::target::kShell, "Run-event handler failed: {}", e.what());
  }
}

void run_setup_steps(std::vector<SetupStep>& steps, AppHandle app) {
  for (auto& step : steps) {
    std::expected<void, std::string> done;
    try {
      // A step that throws a std::exception counts as a failed step carrying the exception's text.
      done = step(app);
    } catch (const std::exception& e) {
      done = std::unexpected(std::string(e.what()));
    }
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      // _exit skips stdio's own flushing, so every stream is flushed first or the message could be
      // lost.
      std::fflush(nullptr);
      _exit(1);
    }
  }
}

std::shared_ptr<void> managed_state(const std::map<std::type_index, std::shared_ptr<void>>& states,
                                    std::type_index type, const char* type_name) {
  auto it = states.find(type);
  if (it != states.end()) return it->second;
  int status = 0;
  // The demangled name is printed when __cxa_demangle succeeds (status 0), the raw name otherwise;
  // free() then gets the null pointer a failure returns.
  char* readable = abi::__cxa_demangle(type_name, nullptr, nullptr, &status);
  std::fprintf(stderr, "no state managed for type %s\n", status == 0 ? readable : type_name);
  std::fflush(stderr);
  std::free(readable);
  std::abort();
}

}  // namespace quorvane::shell::detail
