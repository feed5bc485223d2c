#pragma once
// The state that the command tasks, the start-up connect and the main thread's handlers share:
// the running pollers and the current configuration, each behind its own fair async mutex.
// Copies share both. Rules for every user: never hold both mutexes, hold neither across a
// network request, a print call or a sleep; the main thread only ever tries the config mutex.

#include "core/config.hpp"
#include "network/connect.hpp"

namespace quorvane::app {

struct AppState {
  net::PollerListHandle pollers;
  net::ConfigHandle config;

  // An empty poller list and the configuration as loaded at start.
  explicit AppState(core::AppConfig loaded);
};

}  // namespace quorvane::app
