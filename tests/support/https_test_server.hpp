#pragma once
// A small HTTPS server on 127.0.0.1 (port chosen by the system) for tests of the updater: it
// serves fixed replies by path, records every request with the moment it arrived, and can
// answer the next requests of a path with an error status. It runs on a thread of its own and
// stops in its destructor.
//
// Thread: set(), fail_next() and the readers may be called from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct ServedReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  // false: chunked transfer coding, no Content-Length header.
  bool content_length = true;
};

struct ServedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::chrono::steady_clock::time_point arrived;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

class HttpsTestServer {
 public:
  // cert_chain: the server's certificate (PEM, leaf first); key: its private key (PEM).
  HttpsTestServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" + path
  std::string url(std::string_view path) const;

  // What a path answers from now on; an unknown path answers 404.
  void set(const std::string& path, ServedReply reply);
  // The next `count` requests of path answer `status` with an empty body.
  void fail_next(const std::string& path, unsigned status, int count = 1);

  std::vector<ServedRequest> requests() const;
  std::vector<ServedRequest> requests_of(std::string_view path) const;
  // Waits until `count` requests of path have arrived; false after the timeout.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvane::testing
