/*
 * Runs the quorvane-devservice binary as a child process and drives its admin HTTP API over
 * loopback, one blocking request per call. The constructor forks, execs and waits for the port
 * line before any call can be made, and the destructor ends and reaps the child. Every request
 * goes through send(), which runs a Beast coroutine on an io_context of its own. The JSON replies
 * are turned into the header's record structs by small helpers in the anonymous namespace, and
 * body bytes travel hex-encoded.
 */
#include "devservice_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "core/hex.hpp"

namespace quorvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// kStartTimeout bounds the wait for the port line, and kAdminTimeout is the base limit of one
// whole admin exchange.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kAdminTimeout = std::chrono::seconds(10);

// Keeps ASCII letters, digits, '-', '_' and '~' and writes every other byte as %XX in upper case,
// so "job 1/a.b" becomes "job%201%2Fa%2Eb" and stays one path segment.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

using core::to_hex;

// The service writes only valid hex; anything else reads as no bytes.
std::string from_hex(std::string_view hex) { return core::from_hex(hex).value_or(""); }

// Gives "" when the value is not an object, the key is missing or the field is not a string, so
// absent fields read as empty rather than throwing.
std::string text_of(const json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* v = object->if_contains(key); v && v->is_string())
      return std::string(v->as_string());
  }
  return {};
}

// Gives 0 unless the field is stored as int64, so a fraction such as 1.5 also reads as 0; the
// result is narrowed to int.
int int_of(const json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* v = object->if_contains(key); v && v->is_int64())
      return static_cast<int>(v->as_int64());
  }
  return 0;
}

ReportedStatus status_from(const json::value& value) {
  return ReportedStatus{text_of(value, "status"), text_of(value, "message"),
                        from_hex(text_of(value, "bodyHex"))};
}

// Unlike id, token and the counters, "delivered" and "statuses" are read with at() and as_*(), so
// a reply lacking them or giving them another type throws from Boost.JSON.
JobRecord job_from(const json::value& value) {
  JobRecord job;
  job.id = text_of(value, "id");
  job.token = text_of(value, "token");
  job.delivered = value.as_object().at("delivered").as_bool();
  job.acks = int_of(value, "acks");
  job.content_fetches = int_of(value, "contentFetches");
  for (const auto& s : value.as_object().at("statuses").as_array())
    job.statuses.push_back(status_from(s));
  return job;
}

}  // namespace

// Scans in arrival order and returns the first match. Sizes are compared first, so strncasecmp
// covers whole names: "content-type" matches "Content-Type" but not "Content-Type-X".
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  }
  return std::nullopt;
}

// Each factory sets only its own fields plus endpoint and count; every other member keeps its
// default from the struct (no delay, no drop, repeat 1).
Fault Fault::reply(std::string endpoint, int status, std::string body, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

Fault Fault::raw_reply(std::string endpoint, std::string bytes, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.raw = std::move(bytes);
  return fault;
}

Fault Fault::drop_connection(std::string endpoint, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.drop = true;
  return fault;
}

Fault Fault::trickle(std::string endpoint, std::size_t bytes_per_second, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.trickle_bytes = bytes_per_second;
  return fault;
}

Fault Fault::delay_by(std::string endpoint, std::chrono::milliseconds delay, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.delay = delay;
  return fault;
}

// Setting trickle_bytes to 0 here is passed as endless with no rate, so no trickleBytes goes out
// and the body is sent as fast as the client reads.
Fault Fault::endless_reply(std::string endpoint, std::size_t bytes_per_second, int count) {
  Fault fault;
  fault.endpoint = std::move(endpoint);
  fault.count = count;
  fault.endless = true;
  fault.trickle_bytes = bytes_per_second;
  return fault;
}

// Always aimed at the poll endpoint, since only poll replies list jobs.
Fault Fault::repeat_jobs(int times, int count) {
  Fault fault;
  fault.endpoint = "poll";
  fault.count = count;
  fault.repeat = times;
  return fault;
}

// A proxy configured for the machine must not see the tests' loopback traffic: clients in this
// process reach the service directly whatever http_proxy and friends say.
void bypass_proxies_for_loopback() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::string value = std::getenv(name) ? std::getenv(name) : "";
    if (value.find("127.0.0.1") != std::string::npos) continue;
    value = value.empty() ? "127.0.0.1,localhost,::1" : value + ",127.0.0.1,localhost,::1";
    ::setenv(name, value.c_str(), 1);
  }
}

DevService::DevService(DevServiceOptions options) {
  bypass_proxies_for_loopback();
  // Port 0 makes the service choose a free port, which it reports on its first output line.
  std::vector<std::string> args = {QUORVANE_DEVSERVICE_BIN, "--port", "0", "--hold-ms",
                                   std::to_string(options.poll_hold.count())};
  for (const auto& token : options.tokens) {
    args.emplace_back("--token");
    args.push_back(token);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  // These pointers point into args, which stays alive past execv in the child.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC makes both pipe ends vanish at exec except the copy made by dup2 onto stdout, so the
  // service holds only its write side.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("devservice: pipe failed");
  // Taken before fork so the child can tell whether the parent already died before prctl armed the
  // death signal.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("devservice: fork failed");
  }
  if (pid_ == 0) {
    // A test that dies must not leave the service behind (it would hold the test's pipes).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent is already gone, the death signal will never arrive, so the child gives up
    // instead of running unowned.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // Sockets of the test (a client's connection) must not live on in the service.
    if (::close_range(3, ~0U, 0) != 0) {
      // Used when close_range fails; it closes descriptors up to 4096 one by one.
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Reads until a newline or the deadline. A poll timeout or interruption loops back and
  // recomputes the time left, and a read of 0 means the child closed stdout or exited.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{pipe_fds[0], POLLIN, 0};
    // Returns right away when a timeout or interruption occurs; the loop then recomputes the
    // remaining time and ends once the deadline has passed.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const auto n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);

  constexpr std::string_view kPrefix = "listening on 127.0.0.1:";
  unsigned port = 0;
  if (line.starts_with(kPrefix)) {
    const char* begin = line.data() + kPrefix.size();
    std::from_chars(begin, line.data() + line.size(), port);
  }
  // The child is killed and reaped before throwing. Because the constructor throws, the destructor
  // never runs for this object.
  if (port == 0 || port > 65535) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("devservice: no port line on stdout, got: " + line);
  }
  port_ = static_cast<std::uint16_t>(port);
}

DevService::~DevService() {
  // Covers the initial -1, so an object whose start never produced a child has nothing to stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
    // Also stops when waitpid fails for a reason other than EINTR, for example when the child was
    // already reaped elsewhere.
    if (done == pid_ || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string DevService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

AdminReply DevService::admin(std::string_view method, std::string_view target,
                             std::string_view body) {
  std::vector<std::pair<std::string, std::string>> headers;
  // A JSON Content-Type is added only when there is a body, so GET and DELETE calls go out without
  // one.
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return send(method, target, headers, body);
}

AdminReply DevService::send(std::string_view method, std::string_view target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
  // A fresh io_context per call means concurrent calls from several threads share no state. run()
  // returns only after the coroutine ends, so its by-reference captures stay valid.
  asio::io_context context;
  AdminReply reply;
  std::exception_ptr error;
  auto exchange = [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(context);
    // A large job takes the service a while to read and store.
    stream.expires_after(kAdminTimeout + std::chrono::seconds(body.size() >> 20));
    co_await stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_),
        asio::use_awaitable);
    // Version 11 is HTTP/1.1, and Connection: close with prepare_payload's Content-Length lets the
    // read end at the reply's end.
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::string(body);
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default response body limit to 1 GiB so large listings such as requests()
    // still parse.
    parser.body_limit(std::uint64_t{1} << 30);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
  };
  // Any failure, including expiry, is caught in the completion handler and rethrown below as
  // runtime_error naming the method and target.
  asio::co_spawn(context, exchange(), [&](std::exception_ptr e) { error = e; });
  context.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("devservice admin {} {}: {}", method, target, e.what()));
    }
  }
  return reply;
}

json::value DevService::admin_json(std::string_view method, std::string_view target,
                                   std::string_view body) {
  AdminReply reply = admin(method, target, body);
  if (reply.status < 200 || reply.status > 299) {
    throw std::runtime_error(
        fmt::format("devservice admin {} {}: {} {}", method, target, reply.status, reply.body));
  }
  // A 2xx body that is not JSON throws from json::parse.
  return json::parse(reply.body);
}

void DevService::add_token(std::string_view token) {
  admin_json("POST", "/admin/tokens", json::serialize(json::object{{"token", token}}));
}

void DevService::remove_token(std::string_view token) {
  admin_json("POST", "/admin/tokens/remove", json::serialize(json::object{{"token", token}}));
}

void DevService::set_poll_hold(std::chrono::milliseconds hold) {
  admin_json("POST", "/admin/settings", json::serialize(json::object{{"holdMs", hold.count()}}));
}

std::vector<std::string> DevService::enqueue_jobs(std::string_view token, const json::array& jobs,
                                                  const EnqueueOptions& options) {
  json::object request{{"token", token}, {"jobs", jobs}};
  // "content" and "contentReply" are sent only when set, so the service's own default applies
  // otherwise.
  if (options.content) request["content"] = *options.content;
  if (options.content_reply) request["contentReply"] = *options.content_reply;
  auto reply = admin_json("POST", "/admin/jobs", json::serialize(request));
  std::vector<std::string> ids;
  for (const auto& id : reply.as_object().at("ids").as_array()) ids.emplace_back(id.as_string());
  return ids;
}

std::string DevService::enqueue_job(std::string_view token, const json::value& job,
                                    const EnqueueOptions& options) {
  // Wraps the job in a one-element array; at(0) throws if the reply lists no ids.
  return enqueue_jobs(token, json::array{job}, options).at(0);
}

std::vector<std::string> DevService::acks() {
  std::vector<std::string> ids;
  const json::value reply = admin_json("GET", "/admin/acks");
  for (const auto& id : reply.as_object().at("acks").as_array()) {
    ids.emplace_back(id.as_string());
  }
  return ids;
}

std::optional<JobRecord> DevService::job(std::string_view job_id) {
  // Uses admin() rather than admin_json() so a 404 can become nullopt instead of an exception.
  AdminReply reply = admin("GET", "/admin/jobs/" + percent_encode(job_id));
  if (reply.status == 404) return std::nullopt;
  if (reply.status != 200) {
    throw std::runtime_error(
        fmt::format("devservice admin job {}: {} {}", job_id, reply.status, reply.body));
  }
  return job_from(json::parse(reply.body));
}

std::vector<ReportedStatus> DevService::statuses(std::string_view job_id) {
  auto record = job(job_id);
  return record ? record->statuses : std::vector<ReportedStatus>{};
}

std::vector<ClientRecord> DevService::clients() {
  std::vector<ClientRecord> out;
  const json::value reply = admin_json("GET", "/admin/clients");
  for (const auto& c : reply.as_object().at("clients").as_array()) {
    ClientRecord record;
    record.token = text_of(c, "token");
    record.client_id = text_of(c, "clientId");
    // Read with at(), so a client record without "registration" throws; the value is copied as
    // parsed JSON.
    record.registration = c.as_object().at("registration");
    record.registration_body = text_of(c, "registrationBody");
    record.registrations = int_of(c, "registrations");
    record.heartbeats = int_of(c, "heartbeats");
    out.push_back(std::move(record));
  }
  return out;
}

void DevService::inject_fault(const Fault& fault) {
  // The base fields are always sent, while the optional ones are added only when they differ from
  // the struct's defaults. The body is hex-encoded so any bytes survive the JSON text.
  json::object request{{"endpoint", fault.endpoint},     {"count", fault.count},
                       {"delayMs", fault.delay.count()}, {"drop", fault.drop},
                       {"bodyHex", to_hex(fault.body)},  {"contentType", fault.content_type}};
  if (fault.raw) request["rawHex"] = to_hex(*fault.raw);
  if (fault.status) request["status"] = *fault.status;
  if (fault.trickle_bytes > 0) request["trickleBytes"] = fault.trickle_bytes;
  if (fault.endless) request["endless"] = true;
  if (fault.repeat != 1) request["repeat"] = fault.repeat;
  admin_json("POST", "/admin/faults", json::serialize(request));
}

void DevService::clear_faults() { admin_json("DELETE", "/admin/faults"); }

std::vector<RecordedRequest> DevService::requests() {
  std::vector<RecordedRequest> out;
  const json::value reply = admin_json("GET", "/admin/requests");
  for (const auto& r : reply.as_object().at("requests").as_array()) {
    RecordedRequest request;
    request.method = text_of(r, "method");
    request.target = text_of(r, "target");
    for (const auto& h : r.as_object().at("headers").as_array()) {
      // Each header arrives as a two-element [name, value] array, and the order is kept.
      request.headers.emplace_back(h.as_array().at(0).as_string(), h.as_array().at(1).as_string());
    }
    // A malformed hex body reads as empty through from_hex.
    request.body = from_hex(text_of(r, "bodyHex"));
    out.push_back(std::move(request));
  }
  return out;
}

void DevService::clear_requests() { admin_json("DELETE", "/admin/requests"); }

int DevService::waiting_polls() {
  return int_of(admin_json("GET", "/admin/state"), "waitingPolls");
}

bool DevService::wait_for_waiting_polls(int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still makes one admin call. Every round is a
    // full HTTP request, spaced by 2 ms.
    if (waiting_polls() >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quorvane::testing
