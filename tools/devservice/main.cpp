/*
 * Reads the command line into an Options value and hands it to run, which binds the loopback port
 * and serves until a signal. Each option takes its value either after '=' in the same argument or
 * from the next argument. Repeated --token values accumulate, while a repeated number option keeps
 * its last value. Bad input ends the process with exit code 2 before anything is bound.
 */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "server.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: quorvane-devservice [options]

Development cloud print service on 127.0.0.1 (loopback only).

Options:
  --port N        TCP port to listen on (default 8787; 0 picks a free port)
  --token T       accept client token T (may be repeated; tokens can also be added
                  through POST /admin/tokens)
  --hold-ms N     how long a poll without jobs is held open, in ms (default 25000)
  --redeliver-ms N  offer a job again that was delivered and not acknowledged within
                  N ms (default 30000; 0: never)
  --verbose       log every request to stderr
  --help          show this text

The first line on stdout is "listening on 127.0.0.1:PORT" once the port is bound;
nothing else is written to stdout.

Client API (X-Quorvane-Token required, 401 otherwise):
  POST /api/quorvane/client/register          GET  /api/quorvane/client/poll
  POST /api/quorvane/client/heartbeat         POST /api/quorvane/client/jobs/{id}/ack
  GET  /api/quorvane/client/jobs/{id}/content POST /api/quorvane/client/jobs/{id}/status

Admin API (JSON, no token):
  GET    /admin/state                 {"waitingPolls","holdMs","tokens","pendingJobs"}
  POST   /admin/tokens                {"token":T}            add a token
  POST   /admin/tokens/remove         {"token":T}            refuse a token from now on
  POST   /admin/settings              {"holdMs":N}
  POST   /admin/jobs                  {"token":T, "job":J | "jobs":[J...],
                                       "content":B64?, "contentReply":TEXT?} -> {"ids":[...]}
                                      404 for a token the service does not accept
  GET    /admin/acks                  {"acks":[id...]}
  GET    /admin/jobs                  {"jobs":[JOB...]}, in the order they were enqueued
  GET    /admin/jobs/{id}             JOB: {"id","token","title","contentType","state",
                                       "delivered","deliveries","acks","acknowledged",
                                       "contentFetches","statuses","finalStatus"}
                                      state: queued, delivered, acknowledged, or the status
                                      the client reported last (completed, failed, ...)
  GET    /admin/clients               {"clients":[{"token","clientId","registration",
                                        "registrationBody","registrations","heartbeats"}]}
  POST   /admin/faults                {"endpoint":E, "count":N, "delayMs":D, "drop":bool,
                                       "raw":TEXT, "status":S, "body":TEXT, "contentType":CT,
                                       "rawHex":HEX, "bodyHex":HEX, "trickleBytes":N}
  DELETE /admin/faults
  GET    /admin/requests              {"requests":[{"method","target","headers":[[n,v]...],
                                        "body","bodyHex"}]}
  DELETE /admin/requests
  POST   /admin/reset                 forget jobs, clients, acks, faults and requests
E is register, heartbeat, poll, ack, content, status or any.
)";

// Accepts only a whole run of decimal digits. "25000" gives 25000, while "", "-1", "+5", "12ms"
// and numbers past the range of unsigned long long give nullopt, because from_chars must succeed
// and stop exactly at the end.
std::optional<unsigned long long> parse_number(std::string_view text) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Writes one message and a pointer to --help on stderr and returns 2, which main passes straight
// back for every bad argument.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "quorvane-devservice: %s\n(see --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::devservice::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    // "--port=9000" splits into the name "--port" and the inline value "9000", while an argument
    // without "--" or '=' is compared whole. "--port=" gives an empty inline value, which the
    // number options then refuse.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Yields the inline value if there was one; otherwise it consumes the next argument by
    // advancing i, so the outer loop skips it. At the end of argv it yields nullopt. Only options
    // that take a value call it, so "--verbose" never swallows its neighbour.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--port") {
      auto v = value();
      auto n = v ? parse_number(*v) : std::nullopt;
      // 0 is allowed and lets the system pick a free port, which run then prints.
      if (!n || *n > 65535) return usage_error("--port needs a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(*n);
    } else if (arg == "--redeliver-ms") {
      auto v = value();
      auto n = v ? parse_number(*v) : std::nullopt;
      // The upper bound of 3600000 ms is one hour; 0 passes and turns redelivery off.
      if (!n || *n > 3600000) return usage_error("--redeliver-ms needs a number of milliseconds");
      options.redeliver_after = std::chrono::milliseconds(*n);
    } else if (arg == "--token") {
      auto v = value();
      if (!v) return usage_error("--token needs a value");
      options.tokens.emplace_back(*v);
    } else if (arg == "--hold-ms") {
      auto v = value();
      auto n = v ? parse_number(*v) : std::nullopt;
      if (!n || *n > 3600000) return usage_error("--hold-ms needs a number of milliseconds");
      options.poll_hold = std::chrono::milliseconds(*n);
    } else {
      return usage_error("unknown argument " + std::string(arg));
    }
  }
  return quorvane::devservice::run(options);
}
