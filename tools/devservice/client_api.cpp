/*
 * Serves the client endpoints under /api/quorvane/client/. Every request is recorded, then mapped
 * to a kEndpoints entry. A fault queued through the admin API may delay the request, or answer it
 * with an endless body, a dropped connection, raw bytes or a fixed status, and may trickle the
 * reply. Otherwise the X-Quorvane-Token header must name a known token, a job endpoint must find
 * the percent-decoded job id under that token, and the method must match, checked in that order.
 * The poll delivers queued jobs at once or parks a Waiter in State until its timer ends, jobs
 * arrive or the client leaves; the other endpoints update State and answer at once.
 */
#include "client_api.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <sstream>

namespace quorvane::devservice {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// as_tuple makes each wait complete with an error code instead of throwing, so a cancelled or
// failed wait can be checked like any other.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// One call of an endpoint: the token is checked and, for a job endpoint, the job found.
struct Call {
  State& state;
  const Request& request;
  const std::string& token;
  Job* job;               // job endpoints only
  const std::string& id;  // job endpoints only
};

Response error_reply(const Request& request, unsigned status, std::string_view text) {
  return reply(request, status, json::object{{"error", text}});
}

Response ok_reply(const Request& request) {
  return reply(request, 200, json::object{{"ok", true}});
}

// One Client per token: registering again replaces the stored registration and counts it, but
// keeps the client id handed out the first time.
Outcome register_client(Call& call) {
  auto body = parse_json(call.request.body());
  if (!body) return error_reply(call.request, 400, "invalid JSON");
  auto& clients = call.state.clients;
  auto it = std::find_if(clients.begin(), clients.end(),
                         [&](const Client& c) { return c.token == call.token; });
  if (it == clients.end()) {
    clients.push_back(
        Client{call.token, fmt::format("client-{}", call.state.next_client++), {}, {}, 0, 0});
    // The iterator is taken again after push_back so that it points at the new entry.
    it = std::prev(clients.end());
  }
  it->registration = *body;
  it->registration_body = call.request.body();
  ++it->registrations;
  // An empty name is answered as "unknown", so the reply always carries a non-empty clientName.
  std::string name = string_member(*body, "clientName");
  return reply(call.request, 200,
               json::object{{"clientId", it->client_id},
                            {"clientName", name.empty() ? std::string("unknown") : name}});
}

Outcome heartbeat(Call& call) {
  for (auto& client : call.state.clients) {
    // A heartbeat from a token with no registered client changes nothing but is still answered ok.
    if (client.token == call.token) ++client.heartbeats;
  }
  return ok_reply(call.request);
}

Outcome ack(Call& call) {
  // answer has already found the job under this token; every ack is counted and its id appended,
  // so duplicates appear in both.
  ++call.job->acks;
  call.state.acks.push_back(call.id);
  return ok_reply(call.request);
}

Outcome content(Call& call) {
  Job& job = *call.job;
  ++job.content_fetches;
  // A prepared reply text takes precedence over inline content; a job with neither answers 404.
  if (job.content_reply) return reply_text(call.request, 200, *job.content_reply);
  if (job.inline_content) {
    return reply(call.request, 200, json::object{{"contentBase64", *job.inline_content}});
  }
  return error_reply(call.request, 404, "no content");
}

Outcome status(Call& call) {
  auto body = parse_json(call.request.body());
  if (!body) return error_reply(call.request, 400, "invalid JSON");
  // The raw body is kept next to the two fields, so the admin API can show exactly what the client
  // sent.
  call.job->statuses.push_back(ReportedStatus{
      string_member(*body, "status"), string_member(*body, "message"), call.request.body()});
  return ok_reply(call.request);
}

// Whether the client closed (or reset) the connection, or sent its next request already.
enum class Peer { Quiet, Gone, Pipelined };

// MSG_PEEK leaves any byte in the socket for the session to read later, and MSG_DONTWAIT keeps the
// probe from blocking. Zero bytes means an orderly close; an error other than would-block or
// interruption, such as a reset, also counts as gone.
Peer peek_peer(tcp::socket& socket) {
  char probe = 0;
  const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::Pipelined;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Peer::Gone;
  return Peer::Quiet;
}

// Each job of a reply `times` times in a row, as a service that repeats itself sends them.
json::array repeated(json::array jobs, int times) {
  // For jobs [A, B] and times 2 the result is [A, A, B, B].
  if (times <= 1) return jobs;
  json::array out;
  for (const auto& job : jobs) {
    for (int i = 0; i < times; ++i) out.push_back(job);
  }
  return out;
}

asio::awaitable<Outcome> poll(State& state, const Request& request, const std::string& token,
                              tcp::socket& socket, int repeat) {
  auto& queue = state.queues[token];
  if (!queue.empty()) {
    // The whole queue is moved out and cleared before delivery, so all jobs queued for the token
    // go into this one reply.
    std::vector<PendingElement> elements(std::make_move_iterator(queue.begin()),
                                         std::make_move_iterator(queue.end()));
    queue.clear();
    co_return reply(request, 200,
                    json::object{{"jobs", repeated(state.deliver(elements), repeat)}});
  }

  // The waiter lives in a shared_ptr, so the copy in state.waiters and the one here share its jobs
  // and timer.
  auto waiter = std::make_shared<Waiter>(socket.get_executor(), token);
  waiter->timer.expires_after(state.hold);
  state.waiters.push_back(waiter);
  bool watch_socket = true;
  bool client_gone = false;
  for (;;) {
    if (watch_socket) {
      auto result = co_await (waiter->timer.async_wait(kTupleAwaitable) ||
                              socket.async_wait(tcp::socket::wait_read, kTupleAwaitable));
      // Index 0 means the timer wait completed first and the socket wait was cancelled; the poll
      // then ends whether or not jobs came.
      if (result.index() == 0) break;
      // Readable while waiting: either the client closed (or reset) the connection, or it
      // pipelined its next request, which the session reads after this reply.
      const Peer peer = peek_peer(socket);
      if (peer == Peer::Gone) {
        client_gone = true;
        break;
      }
      // With a pipelined request unread, the socket stays readable and would wake the loop at once
      // every time, so from now on only the timer is waited on.
      if (peer == Peer::Pipelined) watch_socket = false;
    } else {
      co_await waiter->timer.async_wait(kTupleAwaitable);
      break;
    }
    // A readable socket can wake the coroutine after jobs were handed to the waiter, so they are
    // checked before waiting again.
    if (waiter->jobs) break;
  }
  // The waiter leaves the list before the reply is built, so no further jobs can be given to a
  // poll that is finishing.
  state.waiters.remove(waiter);
  // A client that gave up while the service was busy elsewhere would never see its jobs.
  if (!client_gone && watch_socket && waiter->jobs) client_gone = peek_peer(socket) == Peer::Gone;
  if (client_gone) {
    // Jobs meant for a departed client go back to the front of its queue, ahead of anything queued
    // since, so the next poll gets them first.
    if (waiter->jobs) state.requeue_front(token, std::move(*waiter->jobs));
    co_return Drop{};
  }
  // When the timer ends without jobs, the reply is a 200 with an empty jobs array.
  json::array jobs;
  if (waiter->jobs) jobs = state.deliver(*waiter->jobs);
  co_return reply(request, 200, json::object{{"jobs", repeated(std::move(jobs), repeat)}});
}

struct Endpoint {
  std::string_view name;
  http::verb method;
  bool of_job;               // under jobs/{id}/
  // of_job marks paths under jobs/{id}/, whose id is parts[4].
  Outcome (*handle)(Call&);  // nullptr: the poll, which waits
};

constexpr std::array<Endpoint, 6> kEndpoints{{
    {"register", http::verb::post, false, register_client},
    {"heartbeat", http::verb::post, false, heartbeat},
    {"poll", http::verb::get, false, nullptr},
    {"ack", http::verb::post, true, ack},
    {"content", http::verb::get, true, content},
    {"status", http::verb::post, true, status},
}};

// register, heartbeat, poll: /api/quorvane/client/{name}; ack, content, status:
// /api/quorvane/client/jobs/{id}/{name}.
const Endpoint* endpoint_of(const std::vector<std::string_view>& parts) {
  // For example /api/quorvane/client/jobs/j1/ack splits into six parts; four parts name a client
  // endpoint, and any other length leaves name empty, which no entry has.
  const bool client =
      parts.size() >= 4 && parts[0] == "api" && parts[1] == "quorvane" && parts[2] == "client";
  if (!client) return nullptr;
  std::string_view name;
  bool of_job = false;
  if (parts.size() == 4) {
    name = parts[3];
  } else if (parts.size() == 6 && parts[3] == "jobs") {
    name = parts[5];
    of_job = true;
  }
  for (const auto& endpoint : kEndpoints) {
    if (endpoint.name == name && endpoint.of_job == of_job) return &endpoint;
  }
  return nullptr;
}

asio::awaitable<Outcome> answer(State& state, const Request& request, const Endpoint& endpoint,
                                const std::vector<std::string_view>& parts, tcp::socket& socket,
                                const std::optional<Fault>& fault) {
  // The delay comes first, then the first of endless, drop, raw and status that is set; a fault
  // with none of these only delays, and normal handling follows.
  if (fault) {
    if (fault->delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), fault->delay);
      co_await timer.async_wait(kTupleAwaitable);
    }
    if (fault->endless) co_return Endless{fault->trickle_bytes};
    if (fault->drop) co_return Drop{};
    if (fault->raw) co_return Raw{*fault->raw};
    if (fault->status) {
      co_return reply_text(request, *fault->status, fault->body, fault->content_type);
    }
  }

  const auto token_field = request.find("X-Quorvane-Token");
  const std::string token =
      token_field == request.end() ? std::string() : std::string(token_field->value());
  // The token is checked before the job and the method, so a request without a valid token gets
  // 401 even on a wrong method.
  if (token_field == request.end() || !state.tokens.contains(token)) {
    co_return error_reply(request, 401, "invalid token");
  }

  std::string id;
  Job* job = nullptr;
  if (endpoint.of_job) {
    id = percent_decode(parts[4]);
    job = state.find_job(id, token);
    if (!job) co_return error_reply(request, 404, "unknown job");
  }
  if (request.method() != endpoint.method) {
    co_return error_reply(request, 405, "method not allowed");
  }
  if (!endpoint.handle) {
    // A fault's repeat count applies only to a poll; the other endpoints ignore it.
    co_return co_await poll(state, request, token, socket, fault ? fault->repeat : 1);
  }
  Call call{state, request, token, job, id};
  co_return endpoint.handle(call);
}

// The full HTTP message, status line and headers included, is written to a string, so a trickled
// reply sends the same bytes a normal one would.
std::string wire_form(const Response& response) {
  std::ostringstream out;
  out << response;
  return std::move(out).str();
}

}  // namespace

asio::awaitable<Outcome> handle_client_request(State& state, const Request& request,
                                               const std::vector<std::string_view>& parts,
                                               tcp::socket& socket) {
  // Recording comes before routing, so unknown paths and refused requests also show up in the
  // admin request list.
  state.record(request);
  const Endpoint* endpoint = endpoint_of(parts);
  if (!endpoint) co_return error_reply(request, 404, "not found");
  // The fault is fetched once, before answering, and applies only to this request.
  const std::optional<Fault> fault = state.take_fault(endpoint->name);
  Outcome outcome = co_await answer(state, request, *endpoint, parts, socket, fault);
  // Only a Response or Raw outcome is turned into a trickle; Drop and Endless pass through
  // unchanged.
  if (fault && fault->trickle_bytes > 0) {
    if (auto* response = std::get_if<Response>(&outcome)) {
      co_return Trickle{wire_form(*response), fault->trickle_bytes};
    }
    if (auto* raw = std::get_if<Raw>(&outcome)) {
      co_return Trickle{std::move(raw->bytes), fault->trickle_bytes};
    }
  }
  co_return outcome;
}

}  // namespace quorvane::devservice
