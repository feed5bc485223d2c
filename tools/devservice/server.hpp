#pragma once
// The development cloud print service: the service side of the client's wire format on
// loopback, plus an admin API for tests and demos. One io_context thread serves every
// connection; long polls are timers, so thousands may wait at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::devservice {

struct Options {
  std::uint16_t port = 8787;
  std::vector<std::string> tokens;
  std::chrono::milliseconds poll_hold{25000};
  // A job delivered and not acknowledged within this time is offered again; 0: never.
  std::chrono::milliseconds redeliver_after{30000};
  bool verbose = false;
};

// Binds 127.0.0.1:port, prints "listening on 127.0.0.1:PORT" as the first line of stdout and
// serves until SIGINT or SIGTERM. Returns the process exit code.
int run(const Options& options);

}  // namespace quorvane::devservice
