#pragma once
// The development cloud service (quorvane-devservice) as a child process of a test, and a small
// synchronous client of its admin API.
//
// DevService starts the binary on 127.0.0.1 with --port 0, reads the chosen port from the first
// line of its standard output ("listening on 127.0.0.1:PORT") and stops it (SIGTERM, then
// SIGKILL after 5 s; always reaped) in its destructor. Every admin call opens its own loopback
// connection and gives up after 10 s (plus a second per MiB of request body). A failing admin
// call (no connection, status other than 2xx) throws std::runtime_error with the method, path,
// status and body, so a test that meets one fails with a readable message.
//
// Client endpoints that the service speaks (all under the base URL):
//   POST /api/quorvane/client/register     GET  /api/quorvane/client/poll
//   POST /api/quorvane/client/heartbeat    POST /api/quorvane/client/jobs/{id}/ack
//   GET  /api/quorvane/client/jobs/{id}/content
//   POST /api/quorvane/client/jobs/{id}/status
// Every one checks X-Quorvane-Token against the configured tokens (401 otherwise).
//
// Constructing one adds 127.0.0.1, localhost and ::1 to no_proxy/NO_PROXY of the test process,
// so that a proxy set for the machine never carries the tests' loopback requests.
//
// The service gets SIGTERM when the thread that constructed the DevService ends (so a crashed
// test leaves no service behind): construct it on the test's main thread or in a fixture.
//
// Thread: one DevService may be used from several threads at once (each call is its own
// connection); construction and destruction belong to one thread.

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct DevServiceOptions {
  static DevServiceOptions with_tokens(
      std::vector<std::string> tokens,
      std::chrono::milliseconds poll_hold = std::chrono::seconds(25)) {
    return {std::move(tokens), poll_hold, {}};
  }

  std::vector<std::string> tokens;             // --token, once each
  std::chrono::milliseconds poll_hold{25000};  // --hold-ms: how long a poll is held open
  std::vector<std::string> extra_args;         // passed through unchanged
};

// One request as the service received it (admin requests are not recorded).
struct RecordedRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // raw bytes

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// One status report of a job: the parsed "status" and "message" (empty when missing or not a
// string) and the raw body.
struct ReportedStatus {
  std::string status;
  std::string message;
  std::string body;
};

struct JobRecord {
  std::string id;
  std::string token;
  bool delivered = false;   // handed out in a poll reply
  int acks = 0;             // acknowledgements received
  int content_fetches = 0;  // content requests answered
  std::vector<ReportedStatus> statuses;
};

struct ClientRecord {
  std::string token;
  std::string client_id;            // what the service answered as "clientId"
  boost::json::value registration;  // the last registration body (parsed)
  std::string registration_body;    // the same, raw
  int registrations = 0;
  int heartbeats = 0;
};

// Changes the next `count` requests of one endpoint. endpoint: "register", "heartbeat", "poll",
// "ack", "content", "status" or "any". Applied in this order: wait `delay`; then `drop` closes
// the connection without a reply; else `raw` is written to the socket verbatim and the
// connection closed (for broken or truncated replies); else `status` answers with `body`
// (Content-Type `content_type`); a fault with only a delay lets the request go on normally.
// With `trickle_bytes` the reply (of any kind but a drop) goes out that many bytes a second,
// the first piece at once, and the connection closes after it.
// Faults of one endpoint are used up in the order they were added; "any" faults come after
// the endpoint's own.
// (g++ 12 warns about designated initializers that leave members out; the factories below
// avoid them.)
struct Fault {
  // Answer with this status and body.
  static Fault reply(std::string endpoint, int status, std::string body = {}, int count = 1);
  // Write these bytes as the whole reply, then close.
  static Fault raw_reply(std::string endpoint, std::string bytes, int count = 1);
  // Close the connection without a reply.
  static Fault drop_connection(std::string endpoint, int count = 1);
  // Answer normally, but this many bytes a second.
  static Fault trickle(std::string endpoint, std::size_t bytes_per_second, int count = 1);
  // Wait, then go on normally.
  static Fault delay_by(std::string endpoint, std::chrono::milliseconds delay, int count = 1);
  // A 200 reply whose chunked body begins a job list and never ends: as fast as the client
  // takes it, or bytes_per_second a second. It ends when the client goes away.
  static Fault endless_reply(std::string endpoint, std::size_t bytes_per_second = 0, int count = 1);
  // The next `count` poll replies list each of their jobs `times` times in a row.
  static Fault repeat_jobs(int times, int count = 1);

  std::string endpoint;
  int count = 1;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<std::string> raw;  // any bytes
  std::optional<int> status;
  std::string body;
  std::string content_type = "application/json";
  std::size_t trickle_bytes = 0;
  bool endless = false;
  int repeat = 1;
};

// Content handed out by the content endpoint for jobs without inline content.
struct EnqueueOptions {
  static EnqueueOptions with_content(std::string base64) {
    return {std::move(base64), std::nullopt};
  }
  static EnqueueOptions with_content_reply(std::string json) {
    return {std::nullopt, std::move(json)};
  }

  std::optional<std::string> content;        // answered as {"contentBase64": content}
  std::optional<std::string> content_reply;  // answered verbatim (JSON text) instead
};

struct AdminReply {
  unsigned status = 0;
  std::string body;
};

class DevService {
 public:
  // Starts the service (binary QUORVANE_DEVSERVICE_BIN); throws std::runtime_error when it does
  // not print its port within 10 s.
  explicit DevService(DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  pid_t pid() const { return pid_; }

  // Tokens accepted from now on / refused from now on (401).
  void add_token(std::string_view token);
  void remove_token(std::string_view token);
  // Hold time of polls that arrive from now on.
  void set_poll_hold(std::chrono::milliseconds hold);

  // Queues one job element for the token's next poll reply and answers at once a poll that is
  // waiting for that token. An object without "id" gets a fresh one ("job-N"); every other
  // value (an array, a string, an object lacking fields, ...) is sent exactly as given. Returns
  // the job's id ("" when the element has no string id).
  std::string enqueue_job(std::string_view token, const boost::json::value& job,
                          const EnqueueOptions& options = {});
  // Several elements that go out together in one poll reply, in this order.
  std::vector<std::string> enqueue_jobs(std::string_view token, const boost::json::array& jobs,
                                        const EnqueueOptions& options = {});

  // Ids of acknowledged jobs, in the order the acknowledgements arrived (repeats included).
  std::vector<std::string> acks();
  // Status reports of one job, in arrival order (empty for an unknown job).
  std::vector<ReportedStatus> statuses(std::string_view job_id);
  // The service's record of one job; std::nullopt for an unknown id.
  std::optional<JobRecord> job(std::string_view job_id);
  // Every token that registered at least once, in order of its first registration.
  std::vector<ClientRecord> clients();

  void inject_fault(const Fault& fault);
  void clear_faults();

  // The last client requests (up to 1000), oldest first; clear_requests() forgets them.
  std::vector<RecordedRequest> requests();
  void clear_requests();

  // Number of polls being held open right now.
  int waiting_polls();
  // Polls /admin/state until at least `count` polls are held, at most `timeout`.
  bool wait_for_waiting_polls(int count, std::chrono::milliseconds timeout);

  // A raw admin call, for what the typed helpers do not cover. Does not throw on a non-2xx
  // status (only when no reply arrives).
  AdminReply admin(std::string_view method, std::string_view target, std::string_view body = {});
  // Any request with extra headers (no Content-Type unless given), e.g. a client endpoint with
  // a hand-made token header. Throws only when no reply arrives.
  AdminReply send(std::string_view method, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body = {});

 private:
  // admin() that throws unless the status is 2xx, returning the parsed JSON reply.
  boost::json::value admin_json(std::string_view method, std::string_view target,
                                std::string_view body = {});

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorvane::testing
