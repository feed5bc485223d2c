#pragma once
// HTTP client on libcurl. One engine thread owns the process's curl multi handle and drives every
// transfer; each HttpClient has its own connection cache (connections, DNS and TLS sessions), so
// clients built separately never share a connection, while copies of one shared_ptr do.
//
// Thread: send() may be called from any coroutine on any executor, concurrently. The reply
// resumes the awaiting coroutine on its own executor. Cancelling the awaiting operation (its
// cancellation slot, as the `||` of the awaitable operators does) removes the transfer from the
// engine at once and ends the await with boost::system::system_error(operation_aborted); the
// client's later requests are not affected.

#include "async/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::net {

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Extra headers, sent after User-Agent and Accept.
  std::vector<std::pair<std::string, std::string>> headers;
  // With a body the request carries Content-Type `content_type`; without one it carries none.
  std::optional<std::string> body;
  std::string content_type = "application/json";
};

struct HttpResponse {
  std::uint16_t status = 0;  // of the final reply
  std::string body;
  // Set when the status line and headers arrived but the body could not be read to its end
  // (connection broken, time limit passed); `body` then holds what arrived.
  std::optional<std::string> body_error;
};

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{35000};    // whole request, connecting included
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;
};

class HttpClient {
 public:
  // Fails only when libcurl cannot build the client; the text says why.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. An error is a failure below the status line
  // (unusable URL or header value, no connection, TLS, a time limit), described in text.
  // A URL or header value the client cannot send fails before anything goes on the wire.
  [[nodiscard]] async::Task<std::expected<HttpResponse, std::string>> send(HttpRequest request);

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace quorvane::net
