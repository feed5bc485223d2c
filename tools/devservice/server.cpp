/*
 * Runs the service on one io_context thread. An accept loop spawns a coroutine per connection, and
 * each request is routed by its first path segment to the admin or the client handler. The
 * handler's Outcome then decides what goes back on the wire. Every handler runs on that single
 * thread, so the shared State is used without locks. When redelivery is on, a second coroutine
 * periodically asks State to offer overdue jobs again.
 */
#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <tuple>

#include "admin_api.hpp"
#include "client_api.hpp"
#include "messages.hpp"
#include "state.hpp"

namespace quorvane::devservice {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// 256 << 20 is 268435456 bytes; a larger request body fails the read and closes the connection.
constexpr std::uint64_t kMaxBodyBytes = 256ull << 20;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Outcome> handle(State& state, const Request& request, tcp::socket& socket) {
  const std::string_view target = request.target();
  // The query string is cut off before splitting, so "/admin/state?x=1" routes as
  // {"admin","state"}.
  const auto parts = split_path(target.substr(0, target.find('?')));
  if (!parts.empty() && parts[0] == "admin") co_return handle_admin_request(state, request, parts);
  co_return co_await handle_client_request(state, request, parts, socket);
}

asio::awaitable<void> write_slowly(tcp::socket& socket, const Trickle& trickle) {
  const std::string_view bytes = trickle.bytes;
  // With piece 3 and 8 bytes, the writes are bytes 0-2, a one-second pause, bytes 3-5, a pause,
  // then bytes 6-7. A failed write ends the trickle early.
  for (std::size_t at = 0; at < bytes.size(); at += trickle.piece) {
    if (at > 0) {
      asio::steady_timer pause(socket.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(kTupleAwaitable);
    }
    const auto piece = bytes.substr(at, trickle.piece);
    auto [ec, written] = co_await asio::async_write(
        socket, asio::buffer(piece.data(), piece.size()), kTupleAwaitable);
    (void)written;
    if (ec) co_return;
  }
}

asio::awaitable<void> write_endlessly(tcp::socket& socket, const Endless& endless) {
  // The first chunk size "9" is hex for the nine characters of {"jobs":[ so the client sees a
  // well-formed start of a job list that never closes.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "9\r\n{\"jobs\":[\r\n";
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(head), kTupleAwaitable);
  (void)written;
  // Without a piece size, each chunk holds 65536 blanks, written "10000" in hex, and chunks are
  // sent as fast as the socket takes them. With piece 3, each chunk is "3\r\n   \r\n", sent after
  // a one-second pause. Only a write error, such as the peer closing, ends the loop.
  const std::size_t size = endless.piece > 0 ? endless.piece : 64 * 1024;
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", size, std::string(size, ' '));
  while (!ec) {
    if (endless.piece > 0) {
      asio::steady_timer pause(socket.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(kTupleAwaitable);
    }
    std::tie(ec, written) =
        co_await asio::async_write(socket, asio::buffer(chunk), kTupleAwaitable);
  }
}

// One connection: requests in order, until the peer closes, a reply says close, or a handler
// drops the connection or writes raw bytes.
asio::awaitable<void> serve(State& state, tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser is used per request, since one parser reads one message. The flat_buffer
    // lives across iterations, so bytes already read from a pipelined next request are kept.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    auto [ec, bytes] = co_await http::async_read(socket, buffer, parser, kTupleAwaitable);
    (void)bytes;
    if (ec) break;
    Request request = parser.release();
    if (state.verbose) {
      std::fprintf(stderr, "devservice: %s %s\n", std::string(request.method_string()).c_str(),
                   std::string(request.target()).c_str());
    }
    Outcome outcome = co_await handle(state, request, socket);
    if (std::holds_alternative<Drop>(outcome)) break;
    if (auto* raw = std::get_if<Raw>(&outcome)) {
      // Raw bytes need not form a reply the stream could continue from, so the connection closes
      // after them whatever the write result.
      co_await asio::async_write(socket, asio::buffer(raw->bytes), kTupleAwaitable);
      break;
    }
    if (auto* trickle = std::get_if<Trickle>(&outcome)) {
      co_await write_slowly(socket, *trickle);
      break;
    }
    if (auto* endless = std::get_if<Endless>(&outcome)) {
      co_await write_endlessly(socket, *endless);
      break;
    }
    auto& response = std::get<Response>(outcome);
    const bool keep_alive = response.keep_alive();
    auto [write_ec, written] = co_await http::async_write(socket, response, kTupleAwaitable);
    (void)written;
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, State& state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTupleAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a little instead of spinning.
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(kTupleAwaitable);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
  }
}

// Looks for overdue deliveries a few times per redelivery time, at most every second.
asio::awaitable<void> offer_overdue_jobs(State& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // With the default 30000 ms the check runs every 1000 ms. With 50 ms it runs every 10 ms,
    // since the computed 5 ms is raised to the lower bound.
    const auto every = std::clamp(state.redeliver_after / 10, std::chrono::milliseconds(10),
                                  std::chrono::milliseconds(1000));
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(kTupleAwaitable);
    if (ec == asio::error::operation_aborted) co_return;
    state.offer_overdue_again(std::chrono::steady_clock::now());
  }
}

}  // namespace

int run(const Options& options) {
  // Ignoring SIGPIPE turns a write to a vanished peer into an error code on that connection
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "quorvane-devservice: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(options.port), ec.message().c_str());
    return 1;
  }
  // local_endpoint gives the port actually bound, so with --port 0 the printed line carries the
  // chosen port.
  std::printf("listening on 127.0.0.1:%u\n",
              static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  State state(options);
  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
  asio::co_spawn(context, accept_loop(acceptor, state), asio::detached);
  // Only a positive redelivery time starts the sweeper; with 0, delivered jobs are never offered
  // again.
  if (options.redeliver_after.count() > 0) {
    asio::co_spawn(context, offer_overdue_jobs(state), asio::detached);
  }
  context.run();
  return 0;
}

}  // namespace quorvane::devservice
