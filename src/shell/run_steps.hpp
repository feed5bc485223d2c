#pragma once
// What the desktop shell and the headless one do alike around the program's own code: run its
// setup steps, hand it the run events, find the state it manages.
//
// Thread: the main thread.

#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include "shell/application.hpp"

namespace quorvane::shell::detail {

// A handler that throws is logged; the event goes on as if it had returned.
void deliver_event(const RunEventHandler& handler, AppHandle app, RunEvent& event);

// In order; the first failure ends the process with "Failed to setup app: {}" and exit code 1.
void run_setup_steps(std::vector<SetupStep>& steps, AppHandle app);

// A type that was never managed is a wiring fault: the process aborts, naming it.
std::shared_ptr<void> managed_state(const std::map<std::type_index, std::shared_ptr<void>>& states,
                                    std::type_index type, const char* type_name);

}  // namespace quorvane::shell::detail
