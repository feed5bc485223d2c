#pragma once
// The client of one token for the cloud print service. Copies share one HTTP client (one
// connection cache); every ApiClient::create builds a new one. Requests are awaitables: dropping
// one (its coroutine cancelled) abandons the transfer at once without affecting later requests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/runtime.hpp"
#include "core/version.hpp"
#include "network/poll_job.hpp"

namespace quorvane::network {

class HttpClient;

struct ApiError {
  enum class Kind { Http, Server, InvalidToken, Parse };

  Kind kind = Kind::Http;
  std::string detail;             // Http: the client's description; Parse: the text
  std::uint16_t status_code = 0;  // Server
  std::string body;               // Server: the reply's error text
  bool transient = false;         // Http: no connection or a time limit, nothing refused

  static ApiError http(std::string description, bool transient = false) {
    return {Kind::Http, std::move(description), 0, {}, transient};
  }
  static ApiError server(std::uint16_t status, std::string body) {
    return {Kind::Server, {}, status, std::move(body)};
  }
  static ApiError invalid_token() { return {Kind::InvalidToken, {}, 0, {}}; }
  static ApiError parse(std::string text) { return {Kind::Parse, std::move(text), 0, {}}; }

  // "HTTP error: {}", "Server error ({}): {}", "Invalid token", "Parse error: {}"
  std::string to_string() const;
  // Whether the same request may succeed later with nothing changed: no connection, a time
  // limit, the service down or busy (5xx, 429).
  bool may_pass() const;
};

// A printer as the registration sends it; the caller fills it from its own printer record.
struct WirePrinter {
  std::string name;
  bool is_default = false;
  bool is_network = false;
  bool pdf = true;
  bool zpl = false;
  bool escpos = false;
  std::uint32_t dpi = 300;
};

struct Registration {
  std::string clientName;
  std::string clientId;
};

// Limits of every request of one client; tests shorten them. The total limit ends a request
// that gets no answer; a reply that is arriving is ended only by a stall of `reply_stall`, so a
// large document on a slow line is not cut while it still comes.
// A poll reply carries its jobs' documents inline; this is well above the largest the service
// sends that way.
inline constexpr std::uint64_t kMaxPollReplyBytes = 512ull << 20;
// A poll reply that has begun is over within this, or dropped: a trickling reply must not hold
// the token's jobs for good.
inline constexpr std::chrono::milliseconds kPollReplyTimeLimit{300000};
// The other replies but the content's are a short JSON value or an error text.
inline constexpr std::uint64_t kMaxShortReplyBytes = 1ull << 20;

struct HttpSettings {
  std::chrono::milliseconds total_timeout{35000};
  std::chrono::milliseconds reply_stall{35000};
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent = std::string("Quorvane-Windows/").append(core::kWireVersion);
  // A poll reply past either bound is dropped and counts as a failed poll.
  std::uint64_t max_poll_reply_bytes = kMaxPollReplyBytes;
  std::chrono::milliseconds poll_reply_limit = kPollReplyTimeLimit;
};

// Takes the "contentBase64" text of a content reply piece by piece while the reply arrives, so
// that a large document is never held whole. Called on the HTTP engine thread: quick work only.
class ContentTextSink {
 public:
  virtual ~ContentTextSink() = default;
  // A "contentBase64" text begins. Of equal keys the last one counts, so whatever an earlier
  // one delivered is void from here on.
  virtual void begin() = 0;
  // The next piece of the text. False ends the transfer; the sink keeps the reason.
  virtual bool append(std::string_view piece) = 0;
};

// An entry of a poll reply that names its id but is no job the client can read. The service
// awaits its status all the same, so it is acknowledged and reported failed with `reason`.
struct UnreadableJob {
  std::string id;
  std::string reason;  // "Job {} unlesbar: {}"
};

// One entry of a poll reply, in reply order.
using PollEntry = std::variant<PollJob, UnreadableJob>;

class ApiClient {
 public:
  // ApiClient::new: builds the HTTP client and trims every trailing "/" of the server URL.
  static std::expected<ApiClient, ApiError> create(std::string_view server_url,
                                                   std::string_view token,
                                                   const HttpSettings& settings = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  // Identity of the shared HTTP client, for telling copies from separately built clients.
  const void* http_client_id() const { return http_.get(); }

  async::Task<std::expected<Registration, ApiError>> register_client(
      const std::vector<WirePrinter>& printers) const;
  async::Task<std::expected<void, ApiError>> heartbeat() const;
  async::Task<std::expected<std::vector<PollJob>, ApiError>> poll() const;
  // poll with the entries that name an id but do not read as jobs kept in their place.
  // on_reply_begun is called once, on the HTTP engine thread, when the reply begins to arrive:
  // from then on the poll is read to its end (or its bounds) even when it is cancelled.
  async::Task<std::expected<std::vector<PollEntry>, ApiError>> poll_entries(
      std::function<void()> on_reply_begun = {}) const;
  async::Task<std::expected<void, ApiError>> ack_job(std::string_view id) const;
  async::Task<std::expected<std::string, ApiError>> fetch_content(std::string_view id) const;
  // fetch_content with the text handed to the sink as it arrives. The errors are those of
  // fetch_content; after a sink that refused a piece the error says nothing further.
  async::Task<std::expected<void, ApiError>> fetch_content_into(std::string_view id,
                                                                ContentTextSink& sink) const;
  async::Task<std::expected<void, ApiError>> report_status(
      std::string_view id, bool success, std::optional<std::string> message) const;

 private:
  struct ReplyBounds {
    std::uint64_t max_poll_bytes = kMaxPollReplyBytes;
    std::chrono::milliseconds poll_limit = kPollReplyTimeLimit;
    std::chrono::milliseconds short_limit{35000};
  };

  ApiClient(std::string base_url, std::string token, std::shared_ptr<HttpClient> http,
            ReplyBounds bounds)
      : base_url_(std::move(base_url)),
        token_(std::move(token)),
        http_(std::move(http)),
        bounds_(bounds) {}

  std::string base_url_;
  std::string token_;
  std::shared_ptr<HttpClient> http_;
  ReplyBounds bounds_;
};

// First 16 hex digits of SHA-256 over the DNS host name ("unknown" when unreadable) + "x86_64".
std::string machine_id();

// The registration's printer objects, keys sorted as on the wire.
std::string printers_to_json(const std::vector<WirePrinter>& printers);

}  // namespace quorvane::network
