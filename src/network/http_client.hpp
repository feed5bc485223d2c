#pragma once
// HTTP client on libcurl. One engine thread owns the process's curl multi handle and drives every
// transfer; each HttpClient has its own connection cache (connections, DNS and TLS sessions), so
// clients built separately never share a connection, while copies of one shared_ptr do.
//
// Thread: send() may be called from any coroutine on any executor, concurrently. The reply
// resumes the awaiting coroutine on its own executor. Cancelling the awaiting operation (its
// cancellation slot, as the `||` of the awaitable operators does) removes the transfer from the
// engine at once and ends the await with boost::system::system_error(operation_aborted); the
// client's later requests are not affected. A request marked keep_arriving_reply is the
// exception once its reply has begun to arrive: the cancel is ignored and the reply delivered.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.hpp"

namespace quorvane::network {

enum class HttpMethod { Get, Post };

struct HttpResponse {
  std::uint16_t status = 0;  // of the final reply
  std::string reason;        // its reason phrase; empty when the server sent none (HTTP/2)
  // Header fields of the final reply in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the status line and headers arrived but the body could not be read to its end
  // (connection broken, time limit passed, the body sink refused); `body` then holds what
  // arrived.
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A 2xx status: the request was done.
constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Receives the final reply's body chunk by chunk; `head` carries the status, reason and headers
// (its body stays empty). It runs on the HTTP engine thread, so it must be quick and must not
// block or call the client. Returning false ends the transfer; the reply then has body_error.
using HttpBodySink = std::function<bool(const HttpResponse& head, std::string_view chunk)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Extra headers, sent after User-Agent and Accept. An "Accept" here replaces the default
  // "Accept: */*".
  std::vector<std::pair<std::string, std::string>> headers;
  // With a body the request carries Content-Type `content_type`; without one it carries none.
  std::optional<std::string> body;
  std::string content_type = "application/json";
  // When set, the body goes here instead of into HttpResponse::body.
  HttpBodySink body_sink;
  // A cancel that comes once the reply has begun to arrive is ignored and the reply read to its
  // end: for replies that the server counts as handed over once it has sent them.
  bool keep_arriving_reply = false;
  // Above 0: a reply body (into `body` or the sink) larger than this ends the transfer; the
  // reply then has body_error saying so.
  std::uint64_t max_body_bytes = 0;
  // Above 0: a reply that is not read to its end this long after it began to arrive ends the
  // transfer, however steadily it still comes; body_error (or the error, before the final
  // reply's headers) says so.
  std::chrono::milliseconds reply_time_limit{0};
  // Called once, on the HTTP engine thread, when the reply begins to arrive: from then on a
  // keep_arriving_reply cancel is ignored. Quick work only.
  std::function<void()> on_reply_begun;
};

// Why a request got no reply. `transient` when the same request may well succeed later: no
// connection, a time limit; never for what the client refuses to send.
struct HttpError {
  // Implicit, so that a plain text stands for an error that waiting does not mend.
  HttpError(std::string what, bool passes = false)  // NOLINT(google-explicit-constructor)
      : text(std::move(what)), transient(passes) {}
  std::string text;
  bool transient = false;
};

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{35000};  // whole request, connecting included; 0: none
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;
  // Above 0: total_timeout bounds a request only until its reply begins to arrive; from then on
  // the reply fails only when nothing of it arrives for this long, so a large reply on a slow
  // line is not cut while it still comes.
  std::chrono::milliseconds reply_stall_timeout{0};
};

// What only some clients need; the defaults change nothing.
struct HttpClientExtras {
  // One or more PEM certificates trusted besides the system's trust store. Only tests use it,
  // for the CA of their loopback server; host names are verified all the same.
  std::optional<std::string> extra_trust_anchor_pem;
  // A transfer that receives nothing for this long fails; 0: no such limit. For transfers
  // without a total time limit, which would otherwise wait forever on a stalled server.
  std::chrono::seconds stall_timeout{0};
};

class HttpClient {
 public:
  // Fails when libcurl cannot build the client or an extra trust anchor is no certificate; the
  // text says why.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientOptions options, HttpClientExtras extras = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. An error is a failure below the status line
  // (unusable URL or header value, no connection, TLS, a time limit), described in text and
  // marked transient where waiting may mend it.
  // A URL or header value the client cannot send fails before anything goes on the wire.
  [[nodiscard]] async::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvane::network
