#pragma once
// Connecting the enabled tokens: one registered ApiClient and one started Poller per token, kept
// in the shared poller list.
//
// Locking: each operation takes the list's and the configuration's mutex one at a time, never
// both, and holds neither across a printer listing, a client build or a request. Invariant of
// the list: an entry leaves it only after its poller was told to stop, within the same holding
// of the list's mutex in which the list is emptied or replaced. The only running pollers
// without an entry are those a connecting run has started and not yet stored.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/job_journal.hpp"
#include "async/runtime.hpp"
#include "core/config.hpp"
#include "network/api_client.hpp"
#include "network/job_history.hpp"
#include "network/poller.hpp"
#include "printing/backends.hpp"

namespace quorvane::app {

// What connecting needs besides the shared state: where to print and list printers, the HTTP
// limits of the clients it builds and the durations of the pollers it starts.
struct ConnectEnv {
  printing::Backends backends;
  network::HttpSettings http;
  network::PollerTimings timings;
  // Where the pollers record the jobs they take on, for the history view.
  std::shared_ptr<network::JobHistory> history = std::make_shared<network::JobHistory>();
  // Asked again for a stored token that could not be unlocked at load; none: every token is
  // sent as it stands in the configuration.
  std::shared_ptr<core::TokenProtector> protector{};
  // How long a connect waits for a print system that does not answer before it registers
  // nobody (an empty printer list would tell the service there is no printer).
  std::chrono::milliseconds spooler_wait{60000};
  // The pause before a token that the service refused (or that cannot be unlocked) is tried
  // again: a token may be enabled at the service later, a key become readable.
  std::chrono::milliseconds refused_retry{300000};
  // Where the pollers note the jobs in hand; none: they keep no journal.
  std::shared_ptr<JobJournal> journal{};
  // The jobs the pollers took lately, so that a job handed out again prints once; none: each
  // poller keeps its own in memory.
  std::shared_ptr<network::RecentJobs> recent_jobs{};
};

// The lines of the run joined with "\n": the value when at least one token was connected, the
// error otherwise; "Keine aktiven Tokens konfiguriert" (list untouched) without enabled tokens.
// Every enabled token that could not be connected keeps trying in the background, and stands
// among the list's troubles with its error meanwhile, until it connects, is removed or
// disabled, or the list is emptied or replaced (disconnect, another connect, a token change):
// after a passing failure (no connection, a time limit, 5xx, 429, the print system away) with
// the poller's doubling pause, after a refusal or a locked stored token every refused_retry.
// restart_pollers does the same. Each connected poller compares the printers with those it
// registered after every heartbeat and registers again when they changed.
[[nodiscard]] async::Task<std::expected<std::string, std::string>> connect_all(
    PollerListHandle pollers, ConfigHandle config, ConnectEnv env);

// The start-up connect: connect_all, its outcome logged.
[[nodiscard]] async::Task<void> auto_connect(PollerListHandle pollers, ConfigHandle config,
                                             ConnectEnv env);

// After a change of the token list: stop everything, connect the enabled tokens; only logs.
[[nodiscard]] async::Task<void> restart_pollers(PollerListHandle pollers, ConfigHandle config,
                                                ConnectEnv env);

// Stops and removes every entry; does not wait for the loops to end. A job waiting for a busy
// spooler fails.
[[nodiscard]] async::Task<void> stop_all_pollers(PollerListHandle pollers);
// Removes every entry and retires its poller: the loops end, the jobs they hold still finish.
[[nodiscard]] async::Task<void> retire_all_pollers(PollerListHandle pollers);

}  // namespace quorvane::app
