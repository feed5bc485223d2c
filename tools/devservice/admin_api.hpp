#pragma once
// The admin API under /admin/ for tests and demos: read the state, add and refuse tokens, change
// the hold time, enqueue jobs and read what became of them, list clients, inject faults, read the
// recorded requests, reset. JSON in and out, no token. main.cpp's usage text lists the routes.

#include <string_view>
#include <vector>

#include "messages.hpp"
#include "state.hpp"

namespace quorvane::devservice {

// parts: the path split at '/', without the leading one; parts[0] is "admin".
Outcome handle_admin_request(State& state, const Request& request,
                             const std::vector<std::string_view>& parts);

}  // namespace quorvane::devservice
