/*
 * A loopback HTTPS server for tests: one io_context thread accepts connections, runs each as a
 * coroutine, and answers every request through Impl::answer, which records it and picks a pending
 * failure, a set reply or 404 by path. The reply table, the failure counts and the request log
 * share one mutex, so set(), fail_next() and the readers work from the test thread while requests
 * are being served, and a condition variable lets wait_for_requests block until enough requests
 * have arrived.
 */
#include "support/https_test_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <stdexcept>

namespace quorvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // ranges::equal needs equal lengths, and each byte is lowered before comparing, so
    // "content-type" matches "Content-Type".
    if (std::ranges::equal(key, name, [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

struct HttpsTestServer::Impl {
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  Tcp::acceptor acceptor{context};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, ServedReply, std::less<>> replies;
  std::map<std::string, std::pair<unsigned, int>, std::less<>> failures;
  std::vector<ServedRequest> log;

  http::response<http::string_body> answer(const http::request<http::string_body>& request) {
    ServedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.arrived = std::chrono::steady_clock::now();
    // Replies, failures, requests_of and wait_for_requests all key on the target without its
    // query, so "/a?x=1" counts as "/a".
    const std::string path = record.target.substr(0, record.target.find('?'));

    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    {
      std::lock_guard lock(mutex);
      log.push_back(std::move(record));
      auto failure = failures.find(path);
      auto reply = replies.find(path);
      // A pending failure wins over a set reply: after fail_next("/x", 503, 2) the first two
      // requests get 503 with an empty body and the third gets the reply set for "/x", or 404. An
      // entry whose count is not positive is skipped.
      if (failure != failures.end() && failure->second.second > 0) {
        response.result(failure->second.first);
        if (--failure->second.second == 0) failures.erase(failure);
        response.prepare_payload();
      } else if (reply == replies.end()) {
        response.result(http::status::not_found);
        response.prepare_payload();
      } else {
        response.result(reply->second.status);
        response.set(http::field::content_type, reply->second.content_type);
        response.body() = reply->second.body;
        if (reply->second.content_length) {
          response.prepare_payload();
        } else {
          // Without prepare_payload no Content-Length is set, and chunked(true) makes Beast send
          // the body in chunks.
          response.chunked(true);
        }
      }
    }
    // Waiters in wait_for_requests wake after the lock is released and then see the record just
    // added.
    arrived.notify_all();
    return response;
  }

  asio::awaitable<void> serve(Tcp::socket socket) {
    asio::ssl::stream<Tcp::socket> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        auto response = answer(request);
        co_await http::async_write(stream, response, asio::use_awaitable);
        // Keeps reading requests on one connection while both sides keep it alive; the buffer
        // carries bytes read past one request into the next read.
        if (!response.keep_alive()) break;
      }
      co_await stream.async_shutdown(asio::use_awaitable);
    } catch (const std::exception&) {
      // A client that refuses our certificate or closes early ends only its own connection.
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      Tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Each connection runs as its own coroutine on the same io_context, so all of them, and
      // answer(), run on the one server thread.
      asio::co_spawn(context, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpsTestServer::HttpsTestServer(const std::filesystem::path& cert_chain,
                                 const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_chain.string());
  impl_->tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back into port_ after listen.
  const Tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(Tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Stopping the context makes run() return with coroutines still pending; join waits for the
  // server thread to finish before impl_ is destroyed.
  impl_->context.stop();
  impl_->thread.join();
}

std::string HttpsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsTestServer::set(const std::string& path, ServedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

void HttpsTestServer::fail_next(const std::string& path, unsigned status, int count) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any failure still pending for the path instead of adding to its count.
  impl_->failures[path] = {status, count};
}

std::vector<ServedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<ServedRequest> HttpsTestServer::requests_of(std::string_view path) const {
  std::vector<ServedRequest> matching;
  for (auto& request : requests()) {
    if (std::string_view(request.target).substr(0, request.target.find('?')) == path) {
      matching.push_back(std::move(request));
    }
  }
  return matching;
}

bool HttpsTestServer::wait_for_requests(std::string_view path, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs under the mutex, once at first and again after each notify from answer().
  return impl_->arrived.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(impl_->log, [&](const ServedRequest& r) {
             return std::string_view(r.target).substr(0, r.target.find('?')) == path;
           })) >= count;
  });
}

}  // namespace quorvane::testing
