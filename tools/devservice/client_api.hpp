#pragma once
// The client's side of the wire under /api/quorvane/client/: register, heartbeat, poll (held
// until jobs arrive or the hold time ends), and ack, content and status of one job. Every
// request is recorded first; an injected fault takes its place; a missing or unknown
// X-Quorvane-Token is answered 401.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>
#include <vector>

#include "messages.hpp"
#include "state.hpp"

namespace quorvane::devservice {

// parts: the path split at '/', without the leading one. The socket is watched while a poll is
// held, so a client that goes away gives its jobs back to the queue.
boost::asio::awaitable<Outcome> handle_client_request(State& state, const Request& request,
                                                      const std::vector<std::string_view>& parts,
                                                      boost::asio::ip::tcp::socket& socket);

}  // namespace quorvane::devservice
