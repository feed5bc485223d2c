#pragma once
// What the status view shows: the counters and flags of the pollers in the list now.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/job_history.hpp"

namespace quorvane::app {

struct ConnectionStatus {
  std::string token_id;
  std::string label;
  bool connected = true;
  bool polling = false;
  std::uint64_t jobs_completed = 0;
  std::uint64_t jobs_failed = 0;
  // The error of the last finished poll, none when it answered; when a poll last answered.
  std::optional<std::string> last_poll_error;
  std::optional<std::string> last_answered_poll;
  // A token that could not be connected (connected false): why, while it is tried again.
  std::optional<std::string> connect_error;

  boost::json::value to_json() const;
};

struct AppStatus {
  bool connected = false;
  bool polling = false;
  std::uint64_t jobs_completed = 0;
  std::uint64_t jobs_failed = 0;
  std::optional<std::string> last_poll;
  std::vector<ConnectionStatus> connections;
  // This run's jobs, newest first.
  std::vector<network::HistoryEntry> history;

  boost::json::value to_json() const;
};

}  // namespace quorvane::app
