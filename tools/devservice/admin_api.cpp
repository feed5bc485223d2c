/*
 * Serves the dev service's /admin/ routes. It parses a POST body as a JSON object, an empty body
 * counting as {}, and wraps it with the shared State, the request and the path parts into a Call.
 * The Call goes to the first kRoutes entry whose method, second path part and path length match;
 * no match answers 404. Handlers read or change State directly and answer JSON: {"ok": true} after
 * a change, {"error": ...} with 400 for bad arguments or 404 for unknown things. Byte strings are
 * returned both as text and as hex, so bytes that are not valid UTF-8 can still be read exactly.
 */
#include "admin_api.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/hex.hpp"

namespace quorvane::devservice {
namespace {

// One admin request; args is the POST body (an object), empty for other methods.
struct Call {
  // Call only holds references, so it must not outlive the handle_admin_request call that builds
  // it.
  State& state;
  const Request& request;
  const std::vector<std::string_view>& parts;
  const json::object& args;

  Response ok() const { return reply(request, 200, json::object{{"ok", true}}); }
  Response bad(std::string_view text) const {
    return reply(request, 400, json::object{{"error", text}});
  }
  Response not_found(std::string_view text) const {
    return reply(request, 404, json::object{{"error", text}});
  }
  // A missing key and a value that is not a string both give nullopt, so callers report either one
  // as "must be a string".
  std::optional<std::string> string_arg(std::string_view key) const {
    if (const auto* v = args.if_contains(key); v && v->is_string()) {
      return std::string(v->as_string());
    }
    return std::nullopt;
  }
};

// Where a job stands, as far as the service can tell: queued until a poll takes it, then
// delivered, acknowledged, and finally what the client last reported ("completed", "failed").
std::string_view job_state(const Job& job) {
  // The last reported status wins over acks, and acks over delivery: a job acknowledged twice that
  // then reported "failed" shows "failed".
  if (!job.statuses.empty()) return job.statuses.back().status;
  if (job.acks > 0) return "acknowledged";
  return job.delivered ? "delivered" : "queued";
}

// finalStatus is null until the client reports a status; "acknowledged" is derived from the ack
// count rather than stored.
json::value job_json(const Job& job) {
  json::array statuses;
  for (const auto& s : job.statuses) {
    statuses.push_back(json::object{{"status", s.status},
                                    {"message", s.message},
                                    {"body", json_text(s.body)},
                                    {"bodyHex", core::to_hex(s.body)}});
  }
  return json::object{
      {"id", json_text(job.id)},
      {"token", json_text(job.token)},
      {"title", json_text(job.title)},
      {"contentType", json_text(job.content_type)},
      {"state", json_text(job_state(job))},
      {"delivered", job.delivered},
      {"deliveries", job.deliveries},
      {"acks", job.acks},
      {"acknowledged", job.acks > 0},
      {"contentFetches", job.content_fetches},
      {"statuses", std::move(statuses)},
      {"finalStatus", job.statuses.empty() ? json::value(nullptr)
                                           : json::value(json_text(job.statuses.back().status))}};
}

// waitingPolls counts the polls parked in State at this moment, and holdMs is the hold time that
// new polls get.
Response get_state(const Call& call) {
  json::array tokens;
  for (const auto& t : call.state.tokens) tokens.push_back(json_text(t));
  return reply(call.request, 200,
               json::object{{"waitingPolls", call.state.waiters.size()},
                            {"holdMs", call.state.hold.count()},
                            {"tokens", std::move(tokens)},
                            {"pendingJobs", call.state.pending_jobs()}});
}

// POST /admin/tokens adds, POST /admin/tokens/remove refuses from now on.
Response post_tokens(const Call& call) {
  const auto token = call.string_arg("token");
  if (!token) return call.bad("\"token\" must be a string");
  // parts includes "admin", so /admin/tokens has 2 parts and /admin/tokens/remove has 3; the route
  // table accepts any length here, and any other shape is refused as not found. Removing a token
  // that is not there still answers ok.
  if (call.parts.size() == 3 && call.parts[2] == "remove") {
    call.state.tokens.erase(*token);
  } else if (call.parts.size() == 2) {
    call.state.tokens.insert(*token);
  } else {
    return call.not_found("not found");
  }
  return call.ok();
}

Response post_settings(const Call& call) {
  // A body without holdMs is accepted and leaves the hold time unchanged.
  if (const auto* hold = call.args.if_contains("holdMs")) {
    if (!hold->is_int64() && !hold->is_uint64()) return call.bad("\"holdMs\" must be an integer");
    call.state.hold = std::chrono::milliseconds(hold->to_number<std::int64_t>());
  }
  return call.ok();
}

Response post_jobs(const Call& call) {
  const auto token = call.string_arg("token");
  if (!token) return call.bad("\"token\" must be a string");
  // A job for a token no client can use would wait forever without a word.
  if (!call.state.tokens.contains(*token)) {
    return call.not_found(fmt::format(
        "unknown token \"{}\": the service accepts only the tokens given with --token or "
        "POST /admin/tokens",
        *token));
  }
  json::array elements;
  // "job" and "jobs" may both be given; the single job comes first, then the array in its order.
  // Elements are passed as they are, with the whole argument object for enqueue to read further
  // options from.
  if (const auto* job = call.args.if_contains("job")) elements.push_back(*job);
  if (const auto* jobs = call.args.if_contains("jobs")) {
    if (!jobs->is_array()) return call.bad("\"jobs\" must be an array");
    for (const auto& j : jobs->as_array()) elements.push_back(j);
  }
  if (elements.empty()) return call.bad("give \"job\" or \"jobs\"");
  json::array ids;
  // Each id returned by enqueue is written back in the order enqueue gives them, so a caller can
  // pair ids with the jobs it sent.
  for (const auto& id : call.state.enqueue(*token, elements, call.args)) {
    ids.push_back(json_text(id));
  }
  return reply(call.request, 200, json::object{{"ids", std::move(ids)}});
}

Response get_jobs(const Call& call) {
  json::array out;
  for (const Job* job : call.state.jobs_in_order()) out.push_back(job_json(*job));
  return reply(call.request, 200, json::object{{"jobs", std::move(out)}});
}

Response get_job(const Call& call) {
  // The route allows only three parts here, so parts[2] exists; it is percent-decoded so that ids
  // holding '/' or other reserved characters can be named.
  auto it = call.state.jobs.find(percent_decode(call.parts[2]));
  if (it == call.state.jobs.end()) return call.not_found("unknown job");
  return reply(call.request, 200, job_json(it->second));
}

Response get_acks(const Call& call) {
  json::array out;
  for (const auto& id : call.state.acks) out.push_back(json_text(id));
  return reply(call.request, 200, json::object{{"acks", std::move(out)}});
}

Response get_clients(const Call& call) {
  json::array out;
  // Clients are listed in State's order, with both the parsed registration and its raw body text.
  for (const auto& c : call.state.clients) {
    out.push_back(json::object{{"token", json_text(c.token)},
                               {"clientId", c.client_id},
                               {"registration", c.registration},
                               {"registrationBody", json_text(c.registration_body)},
                               {"registrations", c.registrations},
                               {"heartbeats", c.heartbeats}});
  }
  return reply(call.request, 200, json::object{{"clients", std::move(out)}});
}

Response delete_faults(const Call& call) {
  call.state.faults.clear();
  return call.ok();
}

Response post_fault(const Call& call) {
  // Faults are stored under one of these names; "any" is accepted like the endpoint names.
  static const std::set<std::string, std::less<>> kEndpoints = {
      "register", "heartbeat", "poll", "ack", "content", "status", "any"};
  const std::string endpoint = call.string_arg("endpoint").value_or("");
  if (!kEndpoints.contains(endpoint)) return call.bad("unknown \"endpoint\"");
  // A missing key gives the fallback and an int64 is taken as it is; a uint64 is taken only below
  // 2^62. Anything else, such as 2.5, a string or null, gives nullopt, which the callers turn into
  // a 400.
  auto integer = [&](std::string_view key, std::int64_t fallback) -> std::optional<std::int64_t> {
    const auto* v = call.args.if_contains(key);
    if (!v) return fallback;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() < (1ull << 62)) {
      return static_cast<std::int64_t>(v->as_uint64());
    }
    return std::nullopt;
  };
  const auto count = integer("count", 1);
  const auto delay = integer("delayMs", 0);
  const auto status = integer("status", 0);
  // A status of 0 means no status override; otherwise it must be at most three digits.
  if (!count || *count < 1 || !delay || *delay < 0 || !status || *status < 0 || *status > 999) {
    return call.bad("\"count\", \"delayMs\" and \"status\" must be integers in range");
  }
  Fault fault;
  fault.remaining = static_cast<int>(*count);
  fault.delay = std::chrono::milliseconds(*delay);
  // With no status, the fault does not replace the reply, so a fault that sets only a delay
  // postpones the normal answer.
  if (*status != 0) fault.status = static_cast<unsigned>(*status);
  // Only a JSON true sets drop or endless; any other value, including the string "true", sets
  // false.
  if (const auto* v = call.args.if_contains("drop")) fault.drop = v->is_bool() && v->as_bool();
  fault.raw = call.string_arg("raw");
  fault.body = call.string_arg("body").value_or("");
  // Hex forms carry bytes that a JSON string cannot (invalid UTF-8).
  if (const auto hex = call.string_arg("rawHex")) {
    fault.raw = core::from_hex(*hex);
    if (!fault.raw) return call.bad("\"rawHex\" must be hex digits");
  }
  if (const auto hex = call.string_arg("bodyHex")) {
    auto bytes = core::from_hex(*hex);
    if (!bytes) return call.bad("\"bodyHex\" must be hex digits");
    fault.body = std::move(*bytes);
  }
  // Without contentType the fault keeps Fault's default content type.
  if (auto type = call.string_arg("contentType")) fault.content_type = std::move(*type);
  const auto trickle = integer("trickleBytes", 0);
  if (!trickle || *trickle < 0) return call.bad("\"trickleBytes\" must be an integer in range");
  fault.trickle_bytes = static_cast<std::size_t>(*trickle);
  if (const auto* v = call.args.if_contains("endless")) {
    fault.endless = v->is_bool() && v->as_bool();
  }
  const auto repeat = integer("repeat", 1);
  // repeat is only used by the poll, which sends each delivered job that many times.
  if (!repeat || *repeat < 1 || *repeat > 1000) return call.bad("\"repeat\" must be 1 to 1000");
  fault.repeat = static_cast<int>(*repeat);
  // Faults are appended, so several faults for one endpoint are kept in the order they were
  // posted.
  call.state.faults[endpoint].push_back(std::move(fault));
  return call.ok();
}

Response delete_requests(const Call& call) {
  call.state.requests.clear();
  return call.ok();
}

Response get_requests(const Call& call) {
  json::array out;
  for (const auto& r : call.state.requests) {
    json::array headers;
    for (const auto& [name, value] : r.headers) {
      headers.push_back(json::array{json_text(name), json_text(value)});
    }
    out.push_back(json::object{{"method", r.method},
                               {"target", json_text(r.target)},
                               {"headers", std::move(headers)},
                               {"body", json_text(r.body)},
                               {"bodyHex", core::to_hex(r.body)}});
  }
  return reply(call.request, 200, json::object{{"requests", std::move(out)}});
}

Response post_reset(const Call& call) {
  call.state.reset();
  return call.ok();
}

// Matched in table order; the first entry whose method, path word and length match handles the
// request.
struct Route {
  http::verb method;
  std::string_view what;  // parts[1]
  std::size_t parts;      // the exact path length, 0 for any
  Response (*handle)(const Call&);
};

// GET jobs has one entry for the list (2 parts) and one for a single job (3 parts); a longer path
// under jobs matches neither and gets a 404.
constexpr Route kRoutes[] = {
    {http::verb::get, "state", 0, get_state},
    {http::verb::post, "tokens", 0, post_tokens},
    {http::verb::post, "settings", 0, post_settings},
    {http::verb::post, "jobs", 2, post_jobs},
    {http::verb::get, "jobs", 2, get_jobs},
    {http::verb::get, "jobs", 3, get_job},
    {http::verb::get, "acks", 0, get_acks},
    {http::verb::get, "clients", 0, get_clients},
    {http::verb::delete_, "faults", 0, delete_faults},
    {http::verb::post, "faults", 0, post_fault},
    {http::verb::delete_, "requests", 0, delete_requests},
    {http::verb::get, "requests", 0, get_requests},
    {http::verb::post, "reset", 0, post_reset},
};

}  // namespace

Outcome handle_admin_request(State& state, const Request& request,
                             const std::vector<std::string_view>& parts) {
  const auto method = request.method();
  std::optional<json::value> body;
  if (method == http::verb::post) {
    // An empty POST body counts as {}, so POSTs that need no arguments, such as reset, may send
    // nothing.
    const std::string_view text = request.body().empty() ? "{}" : std::string_view(request.body());
    body = parse_json(text);
    if (!body || !body->is_object()) {
      return reply(request, 400, json::object{{"error", "body must be a JSON object"}});
    }
  }
  // Non-POST requests get this static empty object, so Call's reference is valid whatever the
  // method; a POST's object lives in body until the handler returns.
  static const json::object kNoArgs;
  const Call call{state, request, parts, body ? body->as_object() : kNoArgs};
  // A bare /admin has no second part, so what is empty, no route matches and the answer is 404.
  const std::string_view what = parts.size() > 1 ? parts[1] : std::string_view();
  for (const auto& route : kRoutes) {
    if (route.method == method && route.what == what &&
        (route.parts == 0 || route.parts == parts.size())) {
      return route.handle(call);
    }
  }
  return call.not_found("not found");
}

}  // namespace quorvane::devservice
