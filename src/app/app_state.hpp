#pragma once
// The state that the command tasks, the start-up connect and the main thread's handlers share:
// the running pollers and the current configuration, each behind its own fair async mutex and
// reached only through a plain callable run under it (async::Locked), so that no holder takes
// the other mutex or waits for a request, a print call or a sleep. Copies share both. The main
// thread only ever uses try_with (the configuration, the status of the pollers).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// An enabled token of the latest connecting run that has no entry, and why; it is tried again.
struct TokenTrouble {
  std::string token_id;
  std::string label;
  std::string error;

  bool operator==(const TokenTrouble&) const = default;
};

struct PollerList : async::Locked<std::vector<PollerEntry>> {
  // Raised whenever the list is emptied or replaced (connect, disconnect, a token change), so
  // that a task adding to it later can tell whether the user has moved on since.
  std::atomic<std::uint64_t> generation{0};

  // The tokens that could not be connected, in token order. Emptied whenever the list is: a
  // task of an older generation leaves them alone.
  void note_trouble(std::uint64_t of_generation, TokenTrouble trouble);
  void clear_trouble(std::uint64_t of_generation, const std::string& token_id);
  void replace_troubles(std::vector<TokenTrouble> troubles);
  std::vector<TokenTrouble> troubles() const;

 private:
  mutable std::mutex troubles_mutex_;
  std::vector<TokenTrouble> troubles_;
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
