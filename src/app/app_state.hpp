#pragma once
// The state that the command tasks, the start-up connect and the main thread's handlers share:
// the running pollers and the current configuration, each behind its own fair async mutex and
// reached only through a plain callable run under it (async::Locked), so that no holder takes
// the other mutex or waits for a request, a print call or a sleep. Copies share both. The main
// thread only ever uses try_with (the configuration, the status of the pollers).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "core/config.hpp"
#include "network/api_client.hpp"
#include "network/poller.hpp"

namespace quorvane::app {

struct PollerEntry {
  std::string token_id;
  std::string label;
  network::ApiClient client;
  network::Poller poller;
};

struct PollerList : async::Locked<std::vector<PollerEntry>> {
  // Raised whenever the list is emptied or replaced (connect, disconnect, a token change), so
  // that a task adding to it later can tell whether the user has moved on since.
  std::atomic<std::uint64_t> generation{0};
};
using SharedConfig = async::Locked<core::AppConfig>;
// The two shared handles of the application state; copies share the list and the record.
using PollerListHandle = std::shared_ptr<PollerList>;
using ConfigHandle = std::shared_ptr<SharedConfig>;

struct AppState {
  PollerListHandle pollers;
  ConfigHandle config;

  // An empty poller list and the configuration as loaded at start.
  explicit AppState(core::AppConfig loaded);
};

}  // namespace quorvane::app
