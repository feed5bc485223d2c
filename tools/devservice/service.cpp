/*
 * Runs the whole development service from one Service object on a single io_context thread. Each
 * connection's coroutine reads requests; /admin paths go to handle_admin, and client paths pass
 * through record, take_fault and handle_client. Jobs posted through the admin API wait in a
 * per-token queue, and a poll takes the whole queue at once. If the queue is empty, the poll
 * registers a Waiter whose timer is cancelled when jobs arrive, and it gives those jobs back if
 * the client disconnects first. Job records, clients, acks, faults and recent requests are kept
 * for the admin API to report; because every coroutine shares one thread, these containers are
 * used without locks.
 */
#include "service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::devservice {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Only the newest 1000 client requests are kept; record drops the oldest beyond that.
constexpr std::size_t kMaxRecordedRequests = 1000;
constexpr std::uint64_t kMaxBodyBytes = 256ull << 20;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Admin replies are JSON, so every text taken from a request must be valid UTF-8 first.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // good counts the lead byte plus each continuation byte that fits. Example: "\xE2\x82A" gives
    // len 3 and good 2, so those two bytes become one replacement and 'A' is then copied as
    // itself. A lone continuation byte or C0 gives len 0 and good 0, and is replaced and skipped
    // as one byte.
    std::size_t good = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= in.size()) break;
      const unsigned char b = byte(i + k);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

// Writes two lowercase hex digits per byte, high nibble first: byte 0xA7 gives "a7", so an n-byte
// body becomes 2n characters.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts upper- or lowercase digits in pairs, so "4f4B" gives two bytes. An odd length such as
// "abc", or any non-hex character, gives nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// A '%' becomes one byte only when two hex digits follow it; otherwise it is copied as is, so "%4"
// and "%g1" stay unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Starts after the leading '/', so "/api/quorvane/client/poll" gives four parts. A trailing '/'
// adds an empty last part, which makes the path miss the exact part counts that handle checks.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Nesting deeper than 128 levels fails the parse and is reported like any other invalid JSON, as
// nullopt.
std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 128;
  auto value = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

// Returns "" both for a missing member and for a non-string one, so callers cannot tell those
// apart from an empty string.
std::string string_member(const json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* member = object->if_contains(key); member && member->is_string()) {
      return std::string(member->as_string());
    }
  }
  return {};
}

struct ReportedStatus {
  std::string status;
  std::string message;
  std::string body;
};

// The record the admin API reports for a job id; the queued JSON element itself lives in queues_.
// token limits the client endpoints for this job to the token it was posted for. content and
// content_reply come from the admin request's options, and inline_content comes from the element
// itself.
struct Job {
  std::string id;
  std::string token;
  bool delivered = false;
  int acks = 0;
  int content_fetches = 0;
  std::vector<ReportedStatus> statuses;
  std::optional<std::string> inline_content;
  std::optional<std::string> content;
  std::optional<std::string> content_reply;
};

// job_id links the element back to its Job, so delivery can be marked when the element is sent.
struct PendingElement {
  json::value element;
  std::string job_id;  // empty when the element names no job
};

// There is one entry per token, created on its first register. registration keeps the last parsed
// body, and registration_body keeps its raw text.
struct Client {
  std::string token;
  std::string client_id;
  json::value registration;
  std::string registration_body;
  int registrations = 0;
  int heartbeats = 0;
};

// remaining counts how many more requests the fault takes over. The delay is waited first, then
// drop, raw and status are tried in that order. A fault with none of those only delays the normal
// reply.
struct Fault {
  int remaining = 1;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<std::string> raw;
  std::optional<unsigned> status;
  std::string body;
  std::string content_type = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A poll that is being held. jobs stays empty until wake_waiter moves the token's queue into it
// and cancels timer, which ends the wait early.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex, std::string t) : token(std::move(t)), timer(ex) {}
  std::string token;
  asio::steady_timer timer;
  std::optional<std::vector<PendingElement>> jobs;
};

// What a handler decided: a normal reply, bytes written verbatim before closing, or closing
// without a word.
struct Drop {};
struct Raw {
  std::string bytes;
};
using Outcome = std::variant<Response, Raw, Drop>;

class Service {
 public:
  explicit Service(const Options& options)
      : hold_(options.poll_hold), verbose_(options.verbose) {
    tokens_.insert(options.tokens.begin(), options.tokens.end());
  }

  asio::awaitable<void> serve(tcp::socket socket);

 private:
  asio::awaitable<Outcome> handle(const Request& request, tcp::socket& socket);
  asio::awaitable<Outcome> handle_client(const Request& request, std::string_view endpoint,
                                         const std::vector<std::string_view>& parts,
                                         tcp::socket& socket);
  asio::awaitable<Outcome> poll(const Request& request, const std::string& token,
                                tcp::socket& socket);
  Outcome handle_admin(const Request& request, const std::vector<std::string_view>& parts);

  Response reply(const Request& request, unsigned status, const json::value& body) const;
  Response reply_text(const Request& request, unsigned status, std::string body,
                      std::string_view content_type = "application/json") const;
  std::optional<Fault> take_fault(std::string_view endpoint);
  void record(const Request& request);
  std::vector<std::string> enqueue(const std::string& token, const json::array& elements,
                                   const json::object& options);
  void wake_waiter(const std::string& token);
  json::array jobs_reply(std::vector<PendingElement>& elements);
  void requeue_front(const std::string& token, std::vector<PendingElement> elements);
  Job* find_job(const std::string& id, const std::string& token);

  std::chrono::milliseconds hold_;
  bool verbose_;
  std::set<std::string> tokens_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::deque<PendingElement>> queues_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::vector<Client> clients_;
  std::vector<std::string> acks_;
  std::deque<RecordedRequest> requests_;
  // std::less<> lets take_fault look up by string_view without building a std::string.
  std::map<std::string, std::deque<Fault>, std::less<>> faults_;
  std::uint64_t next_job_ = 1;
  std::uint64_t next_client_ = 1;
};

Response Service::reply_text(const Request& request, unsigned status, std::string body,
                             std::string_view content_type) const {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "quorvane-devservice");
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response Service::reply(const Request& request, unsigned status, const json::value& body) const {
  return reply_text(request, status, json::serialize(body));
}

// Checks the endpoint's own faults before those for "any". A fault with count 3 is copied out for
// three requests and removed on the third.
std::optional<Fault> Service::take_fault(std::string_view endpoint) {
  for (std::string_view key : {endpoint, std::string_view("any")}) {
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    Fault fault = it->second.front();
    if (--it->second.front().remaining <= 0) it->second.pop_front();
    return fault;
  }
  return std::nullopt;
}

void Service::record(const Request& request) {
  RecordedRequest entry;
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  // Every header field is kept in arrival order, including repeated names.
  for (const auto& field : request) {
    entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  entry.body = request.body();
  requests_.push_back(std::move(entry));
  while (requests_.size() > kMaxRecordedRequests) requests_.pop_front();
}

Job* Service::find_job(const std::string& id, const std::string& token) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.token != token) return nullptr;
  return &it->second;
}

std::vector<std::string> Service::enqueue(const std::string& token, const json::array& elements,
                                          const json::object& options) {
  std::vector<std::string> ids;
  auto& queue = queues_[token];
  // element is taken by value, so an id can be added to the copy without changing the admin
  // request's array.
  for (json::value element : elements) {
    std::string id;
    std::optional<std::string> inline_content;
    if (auto* object = element.if_object()) {
      // An object without "id" gets "job-1", "job-2" and so on, from one counter shared by all
      // tokens and not reset by /admin/reset. An "id" that is not a string leaves id empty, so no
      // Job record is made, yet the element is still queued and "" is returned for it.
      if (!object->contains("id")) object->emplace("id", fmt::format("job-{}", next_job_++));
      id = string_member(element, "id");
      inline_content = object->contains("contentBase64") && (*object)["contentBase64"].is_string()
                           ? std::optional<std::string>(std::string((*object)["contentBase64"].as_string()))
                           : std::nullopt;
    } else if (auto* array = element.if_array(); array && !array->empty() && (*array)[0].is_string()) {
      id = std::string((*array)[0].as_string());
      if (array->size() > 4 && (*array)[4].is_string()) inline_content = std::string((*array)[4].as_string());
    }
    if (!id.empty()) {
      // Posting an id that already exists replaces its record and resets its counters, statuses
      // and delivered flag. An older queued element with that id stays in the queue.
      Job& job = jobs_[id];
      job = Job{};
      job.id = id;
      job.token = token;
      job.inline_content = inline_content;
      // The request-level "content" and "contentReply" apply to every job in this request.
      if (const auto* c = options.if_contains("content"); c && c->is_string()) {
        job.content = std::string(c->as_string());
      }
      if (const auto* c = options.if_contains("contentReply"); c && c->is_string()) {
        job.content_reply = std::string(c->as_string());
      }
    }
    ids.push_back(id);
    queue.push_back(PendingElement{std::move(element), id});
  }
  // Called once after all elements are queued, so a held poll receives the whole batch in one
  // reply.
  wake_waiter(token);
  return ids;
}

// Hands the token's entire queue to the first held poll of that token that has no jobs yet, and
// cancels its timer. Later waiters of the token keep waiting, and nothing happens when the queue
// is empty.
void Service::wake_waiter(const std::string& token) {
  auto queue = queues_.find(token);
  if (queue == queues_.end() || queue->second.empty()) return;
  for (auto& waiter : waiters_) {
    if (waiter->token != token || waiter->jobs) continue;
    waiter->jobs.emplace(std::make_move_iterator(queue->second.begin()),
                         std::make_move_iterator(queue->second.end()));
    queue->second.clear();
    waiter->timer.cancel();
    return;
  }
}

// Returned elements go before anything queued in the meantime, which keeps the order of first
// enqueueing. Another held poll of the token may then take them at once.
void Service::requeue_front(const std::string& token, std::vector<PendingElement> elements) {
  auto& queue = queues_[token];
  queue.insert(queue.begin(), std::make_move_iterator(elements.begin()),
               std::make_move_iterator(elements.end()));
  wake_waiter(token);
}

// Marks each named job as delivered when the reply is built. Elements without a job, or whose
// record is gone, are still sent.
json::array Service::jobs_reply(std::vector<PendingElement>& elements) {
  json::array out;
  for (auto& pending : elements) {
    if (!pending.job_id.empty()) {
      if (auto it = jobs_.find(pending.job_id); it != jobs_.end()) it->second.delivered = true;
    }
    out.push_back(pending.element);
  }
  return out;
}

asio::awaitable<Outcome> Service::poll(const Request& request, const std::string& token,
                                       tcp::socket& socket) {
  // A poll that finds queued jobs answers at once with all of them and empties the queue.
  auto& queue = queues_[token];
  if (!queue.empty()) {
    std::vector<PendingElement> elements(std::make_move_iterator(queue.begin()),
                                         std::make_move_iterator(queue.end()));
    queue.clear();
    co_return reply(request, 200, json::object{{"jobs", jobs_reply(elements)}});
  }

  // The Waiter is shared because both waiters_ and this coroutine hold it. hold_ is read now, so a
  // later holdMs change affects only polls that start afterwards.
  auto waiter = std::make_shared<Waiter>(socket.get_executor(), token);
  waiter->timer.expires_after(hold_);
  waiters_.push_back(waiter);
  bool watch_socket = true;
  bool client_gone = false;
  for (;;) {
    if (watch_socket) {
      // Whichever wait completes first wins, and the other is cancelled. Index 0 means the timer
      // ended, either because hold_ passed or because wake_waiter or a reset cancelled it.
      auto result = co_await (waiter->timer.async_wait(tuple_awaitable) ||
                              socket.async_wait(tcp::socket::wait_read, tuple_awaitable));
      if (result.index() == 0) break;
      // Readable while waiting: either the client closed (or reset) the connection, or it
      // pipelined its next request, which the session reads after this reply.
      char probe = 0;
      // Peeks at one byte without blocking and without consuming it. 0 means the peer closed, and
      // any other error means the connection failed. EAGAIN and the like mean a spurious wake, so
      // the loop waits again.
      const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        client_gone = true;
        break;
      }
      // Pipelined data keeps the socket readable, so watching it again would return at once
      // forever. From here on only the timer is awaited, and the byte is left for the session's
      // next read.
      if (n > 0) watch_socket = false;
    } else {
      co_await waiter->timer.async_wait(tuple_awaitable);
      break;
    }
    // Jobs may have been handed over while the socket wait was the one that completed, so the
    // timer's cancellation went unseen; this check ends the hold anyway.
    if (waiter->jobs) break;
  }
  // The waiter leaves the list first, so wake_waiter cannot hand it more jobs.
  waiters_.remove(waiter);
  if (client_gone) {
    // Jobs handed to a vanished client were never sent, so they stay undelivered and go back to
    // the front of the queue.
    if (waiter->jobs) requeue_front(token, std::move(*waiter->jobs));
    co_return Drop{};
  }
  json::array jobs;
  // A hold that ended without jobs replies 200 with an empty "jobs" array.
  if (waiter->jobs) jobs = jobs_reply(*waiter->jobs);
  co_return reply(request, 200, json::object{{"jobs", std::move(jobs)}});
}

asio::awaitable<Outcome> Service::handle_client(const Request& request, std::string_view endpoint,
                                                const std::vector<std::string_view>& parts,
                                                tcp::socket& socket) {
  // A missing header and a token not in tokens_ get the same 401. Both are checked before the
  // method or the endpoint.
  const auto token_field = request.find("X-Quorvane-Token");
  const std::string token =
      token_field == request.end() ? std::string() : std::string(token_field->value());
  if (token_field == request.end() || !tokens_.contains(token)) {
    co_return reply(request, 401, json::object{{"error", "invalid token"}});
  }
  const auto method = request.method();
  auto wrong_method = [&] { return reply(request, 405, json::object{{"error", "method not allowed"}}); };

  if (endpoint == "register") {
    if (method != http::verb::post) co_return wrong_method();
    auto body = parse_json(request.body());
    if (!body) co_return reply(request, 400, json::object{{"error", "invalid JSON"}});
    // There is at most one Client per token. The first register creates it with a new "client-N"
    // id; later registrations keep that id while replacing the stored registration and counting
    // up.
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Client& c) { return c.token == token; });
    if (it == clients_.end()) {
      clients_.push_back(Client{token, fmt::format("client-{}", next_client_++), {}, {}, 0, 0});
      it = std::prev(clients_.end());
    }
    it->registration = *body;
    it->registration_body = request.body();
    ++it->registrations;
    std::string name = string_member(*body, "clientName");
    // An empty or missing "clientName" is answered as "unknown".
    co_return reply(request, 200,
                    json::object{{"clientId", it->client_id},
                                 {"clientName", name.empty() ? std::string("unknown") : name}});
  }
  if (endpoint == "heartbeat") {
    if (method != http::verb::post) co_return wrong_method();
    // A heartbeat from a token that never registered still answers 200 but is counted nowhere.
    for (auto& client : clients_) {
      if (client.token == token) ++client.heartbeats;
    }
    co_return reply(request, 200, json::object{{"ok", true}});
  }
  if (endpoint == "poll") {
    if (method != http::verb::get) co_return wrong_method();
    co_return co_await poll(request, token, socket);
  }

  // jobs/{id}/{ack,content,status}
  const std::string id = percent_decode(parts[4]);
  // A job posted for another token gets the same 404 as an unknown job.
  Job* job = find_job(id, token);
  if (!job) co_return reply(request, 404, json::object{{"error", "unknown job"}});
  if (endpoint == "ack") {
    if (method != http::verb::post) co_return wrong_method();
    ++job->acks;
    acks_.push_back(id);
    co_return reply(request, 200, json::object{{"ok", true}});
  }
  if (endpoint == "content") {
    if (method != http::verb::get) co_return wrong_method();
    ++job->content_fetches;
    // contentReply is sent verbatim as the body, with the default JSON content type. Otherwise the
    // admin request's content comes before the element's own contentBase64.
    if (job->content_reply) co_return reply_text(request, 200, *job->content_reply);
    if (job->content) co_return reply(request, 200, json::object{{"contentBase64", *job->content}});
    if (job->inline_content) {
      co_return reply(request, 200, json::object{{"contentBase64", *job->inline_content}});
    }
    co_return reply(request, 404, json::object{{"error", "no content"}});
  }
  // status
  if (method != http::verb::post) co_return wrong_method();
  auto body = parse_json(request.body());
  if (!body) co_return reply(request, 400, json::object{{"error", "invalid JSON"}});
  // A missing or non-string "status" or "message" is stored as "". The raw body is also kept, for
  // the admin API's body and bodyHex.
  job->statuses.push_back(ReportedStatus{string_member(*body, "status"),
                                         string_member(*body, "message"), request.body()});
  co_return reply(request, 200, json::object{{"ok", true}});
}

// Every text taken from a request goes through lossy_utf8 so the reply serializes. Each status
// body is also given as hex, so its exact bytes survive.
json::value job_json(const Job& job) {
  json::array statuses;
  for (const auto& s : job.statuses) {
    statuses.push_back(json::object{{"status", s.status},
                                    {"message", s.message},
                                    {"body", lossy_utf8(s.body)},
                                    {"bodyHex", to_hex(s.body)}});
  }
  return json::object{{"id", lossy_utf8(job.id)},
                      {"token", lossy_utf8(job.token)},
                      {"delivered", job.delivered},
                      {"acks", job.acks},
                      {"contentFetches", job.content_fetches},
                      {"statuses", std::move(statuses)}};
}

Outcome Service::handle_admin(const Request& request, const std::vector<std::string_view>& parts) {
  const auto method = request.method();
  // The second path segment selects the action, such as "state" for /admin/state. "/admin" alone
  // gives "" and ends in 404.
  const std::string_view what = parts.size() > 1 ? parts[1] : std::string_view();
  auto ok = [&] { return reply(request, 200, json::object{{"ok", true}}); };
  auto bad = [&](std::string_view text) {
    return reply(request, 400, json::object{{"error", text}});
  };
  std::optional<json::value> body;
  if (method == http::verb::post) {
    // Only POST bodies are parsed, and an empty one counts as {}, so POST /admin/reset needs no
    // body.
    body = parse_json(request.body().empty() ? std::string_view("{}") : std::string_view(request.body()));
    if (!body || !body->is_object()) return bad("body must be a JSON object");
  }
  const json::object empty;
  const json::object& args = body ? body->as_object() : empty;

  if (what == "state" && method == http::verb::get) {
    json::array tokens;
    for (const auto& t : tokens_) tokens.push_back(json::string(lossy_utf8(t)));
    std::size_t pending = 0;
    for (const auto& [token, queue] : queues_) pending += queue.size();
    return reply(request, 200,
                 json::object{{"waitingPolls", waiters_.size()},
                              {"holdMs", hold_.count()},
                              {"tokens", std::move(tokens)},
                              {"pendingJobs", pending}});
  }
  if (what == "tokens" && method == http::verb::post) {
    const auto* token = args.if_contains("token");
    if (!token || !token->is_string()) return bad("\"token\" must be a string");
    // /admin/tokens adds a token and /admin/tokens/remove deletes one. Removing a token leaves its
    // queued jobs and held polls in place.
    if (parts.size() == 3 && parts[2] == "remove") {
      tokens_.erase(std::string(token->as_string()));
    } else if (parts.size() == 2) {
      tokens_.insert(std::string(token->as_string()));
    } else {
      return reply(request, 404, json::object{{"error", "not found"}});
    }
    return ok();
  }
  if (what == "settings" && method == http::verb::post) {
    if (const auto* hold = args.if_contains("holdMs")) {
      if (!hold->is_int64() && !hold->is_uint64()) return bad("\"holdMs\" must be an integer");
      // Only polls started from now on use the new hold time; polls already held keep their timer.
      hold_ = std::chrono::milliseconds(hold->to_number<std::int64_t>());
    }
    return ok();
  }
  if (what == "jobs" && parts.size() == 2 && method == http::verb::post) {
    const auto* token = args.if_contains("token");
    if (!token || !token->is_string()) return bad("\"token\" must be a string");
    json::array elements;
    // "job" and "jobs" may both be given, and the single job is queued first.
    if (const auto* job = args.if_contains("job")) elements.push_back(*job);
    if (const auto* jobs = args.if_contains("jobs")) {
      if (!jobs->is_array()) return bad("\"jobs\" must be an array");
      for (const auto& j : jobs->as_array()) elements.push_back(j);
    }
    if (elements.empty()) return bad("give \"job\" or \"jobs\"");
    // The whole args object is passed so enqueue can read "content" and "contentReply".
    auto ids = enqueue(std::string(token->as_string()), elements, args);
    json::array out;
    for (auto& id : ids) out.push_back(json::string(lossy_utf8(id)));
    return reply(request, 200, json::object{{"ids", std::move(out)}});
  }
  if (what == "jobs" && parts.size() == 3 && method == http::verb::get) {
    auto it = jobs_.find(percent_decode(parts[2]));
    if (it == jobs_.end()) return reply(request, 404, json::object{{"error", "unknown job"}});
    return reply(request, 200, job_json(it->second));
  }
  if (what == "acks" && method == http::verb::get) {
    json::array out;
    for (const auto& id : acks_) out.push_back(json::string(lossy_utf8(id)));
    return reply(request, 200, json::object{{"acks", std::move(out)}});
  }
  if (what == "clients" && method == http::verb::get) {
    json::array out;
    for (const auto& c : clients_) {
      out.push_back(json::object{{"token", lossy_utf8(c.token)},
                                 {"clientId", c.client_id},
                                 {"registration", c.registration},
                                 {"registrationBody", lossy_utf8(c.registration_body)},
                                 {"registrations", c.registrations},
                                 {"heartbeats", c.heartbeats}});
    }
    return reply(request, 200, json::object{{"clients", std::move(out)}});
  }
  if (what == "faults" && method == http::verb::delete_) {
    faults_.clear();
    return ok();
  }
  if (what == "faults" && method == http::verb::post) {
    static const std::set<std::string, std::less<>> kEndpoints = {
        "register", "heartbeat", "poll", "ack", "content", "status", "any"};
    // body is set here, because only POST reaches this branch.
    const std::string endpoint = string_member(*body, "endpoint");
    if (!kEndpoints.contains(endpoint)) return bad("unknown \"endpoint\"");
    Fault fault;
    // Absent keys give the fallback. An integer given as unsigned must be below 2^62, and anything
    // else, such as 1.5 or "3", is rejected.
    auto integer = [&](std::string_view key, std::int64_t fallback) -> std::optional<std::int64_t> {
      const auto* v = args.if_contains(key);
      if (!v) return fallback;
      if (v->is_int64()) return v->as_int64();
      if (v->is_uint64() && v->as_uint64() < (1ull << 62)) return static_cast<std::int64_t>(v->as_uint64());
      return std::nullopt;
    };
    auto count = integer("count", 1);
    auto delay = integer("delayMs", 0);
    auto status = integer("status", 0);
    if (!count || *count < 1 || !delay || *delay < 0 || !status || *status < 0 || *status > 999) {
      return bad("\"count\", \"delayMs\" and \"status\" must be integers in range");
    }
    fault.remaining = static_cast<int>(*count);
    fault.delay = std::chrono::milliseconds(*delay);
    // Status 0 means the fault sends no status reply, leaving drop, raw or only the delay.
    if (*status != 0) fault.status = static_cast<unsigned>(*status);
    if (const auto* v = args.if_contains("drop")) fault.drop = v->is_bool() && v->as_bool();
    if (const auto* v = args.if_contains("raw"); v && v->is_string()) fault.raw = std::string(v->as_string());
    fault.body = string_member(*body, "body");
    // Hex forms carry bytes that a JSON string cannot (invalid UTF-8).
    if (const auto* v = args.if_contains("rawHex"); v && v->is_string()) {
      fault.raw = from_hex(v->as_string());
      if (!fault.raw) return bad("\"rawHex\" must be hex digits");
    }
    if (const auto* v = args.if_contains("bodyHex"); v && v->is_string()) {
      auto bytes = from_hex(v->as_string());
      if (!bytes) return bad("\"bodyHex\" must be hex digits");
      fault.body = std::move(*bytes);
    }
    if (const auto* v = args.if_contains("contentType"); v && v->is_string()) {
      fault.content_type = std::string(v->as_string());
    }
    faults_[endpoint].push_back(std::move(fault));
    return ok();
  }
  if (what == "requests" && method == http::verb::delete_) {
    requests_.clear();
    return ok();
  }
  if (what == "requests" && method == http::verb::get) {
    json::array out;
    for (const auto& r : requests_) {
      json::array headers;
      for (const auto& [name, value] : r.headers) {
        headers.push_back(json::array{json::string(lossy_utf8(name)), json::string(lossy_utf8(value))});
      }
      out.push_back(json::object{{"method", r.method},
                                 {"target", lossy_utf8(r.target)},
                                 {"headers", std::move(headers)},
                                 {"body", lossy_utf8(r.body)},
                                 {"bodyHex", to_hex(r.body)}});
    }
    return reply(request, 200, json::object{{"requests", std::move(out)}});
  }
  if (what == "reset" && method == http::verb::post) {
    // Cancelling each held poll's timer makes it answer at once, with no jobs unless some had
    // already been handed to it. Tokens and the hold time survive the reset.
    for (auto& waiter : waiters_) waiter->timer.cancel();
    jobs_.clear();
    queues_.clear();
    clients_.clear();
    acks_.clear();
    faults_.clear();
    requests_.clear();
    return ok();
  }
  return reply(request, 404, json::object{{"error", "not found"}});
}

asio::awaitable<Outcome> Service::handle(const Request& request, tcp::socket& socket) {
  std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const auto parts = split_path(path);

  // Admin requests are neither recorded nor subject to faults.
  if (!parts.empty() && parts[0] == "admin") co_return handle_admin(request, parts);

  // Every other request is recorded before routing, so unknown paths and requests answered by a
  // fault also appear in /admin/requests.
  record(request);
  std::string_view endpoint;
  // Only /api/quorvane/client/{register,heartbeat,poll} and
  // /api/quorvane/client/jobs/{id}/{ack,content,status} name an endpoint. Any other shape gets
  // 404.
  if (parts.size() == 4 && parts[0] == "api" && parts[1] == "quorvane" && parts[2] == "client") {
    if (parts[3] == "register" || parts[3] == "heartbeat" || parts[3] == "poll") endpoint = parts[3];
  } else if (parts.size() == 6 && parts[0] == "api" && parts[1] == "quorvane" &&
             parts[2] == "client" && parts[3] == "jobs") {
    if (parts[5] == "ack" || parts[5] == "content" || parts[5] == "status") endpoint = parts[5];
  }
  if (endpoint.empty()) co_return reply(request, 404, json::object{{"error", "not found"}});

  // A fault is consumed even when it ends in normal handling after its delay. It is taken before
  // handle_client's token check, so faults apply to requests with any token or none.
  if (auto fault = take_fault(endpoint)) {
    if (fault->delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), fault->delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    if (fault->drop) co_return Drop{};
    if (fault->raw) co_return Raw{*fault->raw};
    if (fault->status) co_return reply_text(request, *fault->status, fault->body, fault->content_type);
  }
  co_return co_await handle_client(request, endpoint, parts, socket);
}

asio::awaitable<void> Service::serve(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser is used per message. The buffer survives, so bytes of a pipelined next
    // request that were already read are kept.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    auto [ec, bytes] = co_await http::async_read(socket, buffer, parser, tuple_awaitable);
    (void)bytes;
    if (ec) break;
    Request request = parser.release();
    if (verbose_) {
      std::fprintf(stderr, "devservice: %s %s\n", std::string(request.method_string()).c_str(),
                   std::string(request.target()).c_str());
    }
    Outcome outcome = co_await handle(request, socket);
    if (std::holds_alternative<Drop>(outcome)) break;
    if (auto* raw = std::get_if<Raw>(&outcome)) {
      // Raw bytes need not form a complete reply, so the connection is closed after writing them
      // whatever the result.
      co_await asio::async_write(socket, asio::buffer(raw->bytes), tuple_awaitable);
      break;
    }
    auto& response = std::get<Response>(outcome);
    const bool keep_alive = response.keep_alive();
    auto [write_ec, written] = co_await http::async_write(socket, response, tuple_awaitable);
    (void)written;
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Service& service) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) {
      // operation_aborted means the acceptor was closed, so the loop ends. Other errors pause for
      // 50 ms before accepting again.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a little instead of spinning.
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await timer.async_wait(tuple_awaitable);
      continue;
    }
    // A failure to set no_delay is ignored, and the connection is served anyway.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), service.serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int run(const Options& options) {
  // Writes to a closed peer then fail with an error code instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A concurrency hint of 1 and a single run() call keep every coroutine on one thread.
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
  // The bound port is printed, so with port 0 the line carries the port the system chose.
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  Service service(options);
  asio::signal_set signals(context, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the context, so run() returns and the process exits with code 0.
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
  asio::co_spawn(context, accept_loop(acceptor, service), asio::detached);
  context.run();
  return 0;
}

}  // namespace quorvane::devservice
