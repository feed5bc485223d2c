#pragma once
// The whole road of a print job with real parts: the development cloud service on loopback, the
// process's private cupsd with its file-backed queues, and the client's own ApiClient, Poller
// and printing backends.
//
// One E2eFixture per test: it installs a fresh capture logger, starts a dev service that
// accepts `options.tokens`, empties every sandbox queue and builds the system printing backends
// (which talk to the sandbox through CUPS_SERVER). Its destructor stops every poller it started
// and waits until their loops have ended, so no loop of one test logs into the next; it tells
// the end by the loops' start and end lines, so a test must not clear the log.
//
// Thread: construct and destroy on the test's main thread; the helpers may be called from any
// thread.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_logger.hpp"
#include "cups_sandbox.hpp"
#include "devservice_process.hpp"
#include "network/api_client.hpp"
#include "network/poller.hpp"
#include "printing/backends.hpp"

namespace quorvane::testing {

inline constexpr std::string_view kE2eToken = "e2e-token";

struct E2eOptions {
  std::vector<std::string> tokens{std::string(kE2eToken)};
  std::chrono::milliseconds poll_hold{25000};
};

// The product's durations with the back-off pauses slept at 1/100 of their logged value.
network::PollerTimings quick_timings();

// A job object as the service hands it out; printer and inline content optional.
struct JobDraft {
  std::string title = "Label";
  std::optional<std::string> printer;
  std::string content_type = "zpl";
  std::optional<std::string> content;         // raw bytes, sent Base64-encoded inline
  std::optional<std::string> content_base64;  // sent verbatim inline (wins over content)
  std::uint32_t copies = 1;
};
boost::json::object job_json(const JobDraft& draft);

// size bytes that no stage can shrink or mistake for text, the same on every call.
std::string incompressible_bytes(std::size_t size);
// The size of a file, 0 while it does not exist.
std::uintmax_t file_size_or_zero(const std::filesystem::path& path);

class E2eFixture {
 public:
  explicit E2eFixture(E2eOptions options = {});
  ~E2eFixture();
  E2eFixture(const E2eFixture&) = delete;
  E2eFixture& operator=(const E2eFixture&) = delete;

  // False when the sandbox or the service could not be started; reason() says why.
  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }

  DevService& service() { return *service_; }
  CupsSandbox& cups() { return *cups_; }
  CaptureLogger& log() { return *log_; }
  const printing::Backends& backends() const { return backends_; }

  network::HttpSettings http_settings() const;
  // A client of the service for that token.
  network::ApiClient client(std::string_view token = kE2eToken) const;
  // Builds and starts a poller; the fixture stops it at the end of the test.
  network::Poller start_poller(std::string_view token = kE2eToken,
                               network::PollerTimings timings = quick_timings());
  // Registers a poller started elsewhere (by connect_all, say) for the end-of-test stop.
  void adopt(const network::Poller& poller);

  // Enqueues one job for the token and returns its id.
  std::string enqueue(const JobDraft& draft, std::string_view token = kE2eToken);

  // The first status report of the job, waiting at most `timeout`.
  std::optional<ReportedStatus> wait_for_status(
      std::string_view job_id, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Stops every poller it knows and waits (bounded) until all their loops have logged their end.
  bool stop_pollers(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  static bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<CaptureLogger> log_;
  std::unique_ptr<DevService> service_;
  CupsSandbox* cups_ = nullptr;
  printing::Backends backends_;
  std::vector<network::Poller> pollers_;
  bool ready_ = false;
  std::string reason_;
};

}  // namespace quorvane::testing
