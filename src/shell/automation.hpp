#pragma once
// Whether WebDriver may drive the program. Chosen when the executable is linked:
// automation_off.cpp is part of the shell library, automation_on.cpp is linked (as objects) only
// into the test build, where its definitions take the place of the library's.

namespace quorvane::shell::detail {

bool automation_allowed();
// context: the WebKitWebContext; view: the WebKitWebView that a session gets as its browsing
// context; app_name: the browserName a session asks for.
void allow_automation(void* context, void* view, const char* app_name);

}  // namespace quorvane::shell::detail
