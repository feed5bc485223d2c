/*
 * Default build: automation is refused and allow_automation does nothing.
 */
#include "shell/automation.hpp"

namespace quorvane::shell::detail {

bool automation_allowed() { return false; }
void allow_automation(void*, void*, const char*) {}

}  // namespace quorvane::shell::detail
