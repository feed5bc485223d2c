#pragma once
// Connecting the enabled tokens: one registered ApiClient and one started Poller per token, kept
// in the shared poller list.
//
// Locking: each operation takes the list's and the configuration's mutex one at a time, never
// both, and holds neither across a printer listing, a client build or a request. Invariant of
// the list: an entry leaves it only after its poller was told to stop, within the same holding
// of the list's mutex in which the list is emptied or replaced. The only running pollers
// without an entry are those a connecting run has started and not yet stored.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "async/runtime.hpp"
#include "network/api_client.hpp"
#include "network/poller.hpp"
#include "printing/backends.hpp"

namespace quorvane::app {

// What connecting needs besides the shared state: where to print and list printers, the HTTP
// limits of the clients it builds and the durations of the pollers it starts, and the jobs they
// took lately (none: each poller keeps its own in memory).
struct ConnectEnv {
  printing::Backends backends;
  network::HttpSettings http;
  network::PollerTimings timings;
  std::shared_ptr<network::RecentJobs> recent_jobs;
};

// The lines of the run joined with "\n": the value when at least one token was connected, the
// error otherwise; "Keine aktiven Tokens konfiguriert" (list untouched) without enabled tokens.
// A token refused for a passing reason (no connection, a time limit, 5xx, 429) keeps trying in
// the background until it connects, fails for good, or the list is emptied or replaced
// (disconnect, another connect, a token change); restart_pollers does the same.
[[nodiscard]] async::Task<std::expected<std::string, std::string>> connect_all(
    PollerListHandle pollers, ConfigHandle config, ConnectEnv env);

// The start-up connect: connect_all, its outcome logged.
[[nodiscard]] async::Task<void> auto_connect(PollerListHandle pollers, ConfigHandle config,
                                             ConnectEnv env);

// After a change of the token list: stop everything, connect the enabled tokens; only logs.
[[nodiscard]] async::Task<void> restart_pollers(PollerListHandle pollers, ConfigHandle config,
                                                ConnectEnv env);

// Stops and removes every entry; does not wait for the loops to end.
[[nodiscard]] async::Task<void> stop_all_pollers(PollerListHandle pollers);

}  // namespace quorvane::app
