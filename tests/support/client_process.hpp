#pragma once
// The real program (build/quorvane) as a child process without a display: a throwaway home with
// a config.json for one server and token, the test process's CUPS (CUPS_SERVER is passed on)
// and HTTPS to a dead loopback proxy, so the update check never leaves the machine. For tests
// and benchmarks that need the client's own process: its memory, its limits, its survival.
//
// Thread: one thread owns an instance; the destructor kills a process that still runs and
// removes the home.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/scratch_folder.hpp"

namespace quorvane::testing {

// The log line of the poll that follows the heartbeat sent at start: from here on the client
// has a whole heartbeat period before its poll is abandoned for the next one.
inline constexpr std::string_view kFirstPollAfterHeartbeat = "Poller: Starte Poll #2";

class ClientProcess {
 public:
  // binary: the program to run, the one of this build unless given (a benchmark may compare).
  ClientProcess(std::string_view server_url, std::string_view token,
                std::filesystem::path binary = QUORVANE_CLIENT_BIN);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Starts the program; false (with error() saying why) when it could not be started. After
  // the process has ended it may be started again, with the same home and data folder.
  [[nodiscard]] bool start();
  // Sends the signal to the running process.
  bool signal(int signal_number);
  // Until the process has ended: its exit code, or 128 + the signal that ended it; nullopt when
  // it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // The data folder: config.json, the log and what the program keeps there.
  std::filesystem::path data_folder() const;
  pid_t pid() const { return pid_; }
  // False once the process has ended (it is reaped then).
  bool running();
  const std::string& error() const { return error_; }

  std::string log_text() const;
  // Until the log holds text, the process ends or the timeout passes.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout);

  // VmSize: the address space the process holds now.
  std::optional<std::uint64_t> address_space_bytes() const;
  // Caps the address space (RLIMIT_AS) at what it holds now plus headroom: an allocation
  // beyond it fails as it would when memory runs out.
  [[nodiscard]] bool limit_address_space(std::uint64_t headroom);

 private:
  std::filesystem::path binary_;
  ScratchFolder root_{"quorvane-client"};
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string error_;
};

}  // namespace quorvane::testing
