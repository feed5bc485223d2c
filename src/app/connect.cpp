#include "app/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "app/job_printing.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

enum class Outcome { ClientFailed, RegistrationFailed, Connected };

// Reports the outcome of one token: the token, the error or the client name as text, and for a
// failed registration the error itself.
using OutcomeSink = std::function<void(Outcome, const core::TokenEntry& token, const std::string&,
                                       const net::ApiError*)>;

// A registration that may succeed later without anyone changing anything: no connection, a
// time limit, the service busy or down. A refused token stays refused.
bool is_passing(const net::ApiError& error) {
  switch (error.kind) {
    case net::ApiError::Kind::Http:
      return true;
    case net::ApiError::Kind::Server:
      return error.status_code >= 500 || error.status_code == 429;
    default:
      return false;
  }
}

async::Task<core::AppConfig> copy_config(ConfigHandle config) {
  auto access = co_await config->lock();
  core::AppConfig copy = *access;
  co_return copy;
}

std::vector<core::TokenEntry> enabled_tokens(const core::AppConfig& config) {
  std::vector<core::TokenEntry> tokens;
  for (const auto& token : config.tokens) {
    if (token.enabled) tokens.push_back(token);
  }
  return tokens;
}

// Builds, registers and starts one poller per token, in token order, with no lock held. The
// started pollers run from here on but stay private to the caller until it stores them. The
// arguments live in the awaiting caller's frame.
async::Task<std::vector<PollerEntry>> connect_tokens(const std::vector<core::TokenEntry>& tokens,
                                                     const std::string& server_url,
                                                     const ConnectEnv& env,
                                                     const OutcomeSink& sink) {
  const auto backends = env.backends;
  auto printers =
      co_await async::run_blocking([&backends] { return printing::list_printers(backends); });

  const net::JobPrinter printer = make_job_printer(backends);
  std::vector<PollerEntry> entries;
  // Pollers started here are out of reach of disconnect and status until stored: should the run
  // fail half-way, they must not be left running.
  struct StopUnlessStored {
    std::vector<PollerEntry>* entries;
    ~StopUnlessStored() {
      if (entries)
        for (auto& entry : *entries) entry.poller.stop();
    }
  } guard{&entries};
  for (const auto& token : tokens) {
    auto client = net::ApiClient::create(server_url, token.token, env.http);
    if (!client) {
      sink(Outcome::ClientFailed, token, client.error().to_string(), nullptr);
      continue;
    }
    auto registration = co_await client->register_client(printers);
    if (!registration) {
      sink(Outcome::RegistrationFailed, token, registration.error().to_string(),
           &registration.error());
      continue;
    }
    sink(Outcome::Connected, token, registration->clientName, nullptr);
    entries.push_back(
        PollerEntry{token.id, token.label, *client, net::Poller(*client, printer, env.timings)});
    entries.back().poller.start();
  }
  guard.entries = nullptr;
  co_return entries;
}

// Replaces the list's content; whatever stands there now came from an overlapping run and is
// stopped before it is dropped, in the same holding.
async::Task<void> store_entries(PollerListHandle pollers, std::vector<PollerEntry> entries) {
  auto list = co_await pollers->lock();
  for (auto& entry : *list) entry.poller.stop();
  *list = std::move(entries);
  pollers->generation.fetch_add(1);
}

// One token of the start-up connect whose registration failed for a passing reason: registered
// again with the poller's doubling pause until it succeeds, or until the list was emptied or
// replaced (a connect, a disconnect, a token change) since `generation`.
async::Task<void> retry_registration(PollerListHandle pollers, std::uint64_t generation,
                                     core::TokenEntry token, std::string server_url,
                                     ConnectEnv env) {
  std::uint64_t retry_ms = env.timings.retry_start_ms;
  const auto moved_on = [&] {
    if (pollers->generation.load() == generation) return false;
    log::debug(log::target::kLib, "{}: Verbindungsversuche beendet", token.label);
    return true;
  };
  while (true) {
    const auto pause =
        static_cast<std::int64_t>(static_cast<double>(retry_ms) * env.timings.retry_sleep_scale);
    co_await async::sleep_for(std::chrono::milliseconds(pause));
    if (moved_on()) co_return;
    retry_ms = std::min(retry_ms * 2, env.timings.retry_max_ms);

    const auto backends = env.backends;
    auto printers =
        co_await async::run_blocking([&backends] { return printing::list_printers(backends); });
    auto client = net::ApiClient::create(server_url, token.token, env.http);
    if (!client) {
      log::warn(log::target::kLib, "{}: Verbindung fehlgeschlagen - {}", token.label,
                client.error().to_string());
      co_return;
    }
    auto registration = co_await client->register_client(printers);
    if (moved_on()) co_return;
    if (!registration) {
      if (!is_passing(registration.error())) {
        log::warn(log::target::kLib, "{}: Registrierung fehlgeschlagen - {}", token.label,
                  registration.error().to_string());
        co_return;
      }
      log::warn(log::target::kLib, "{}: Registrierung fehlgeschlagen - {} (Retry in {}ms)",
                token.label, registration.error().to_string(), retry_ms);
      continue;
    }
    PollerEntry entry{token.id, token.label, *client,
                      net::Poller(*client, make_job_printer(env.backends), env.timings)};
    auto list = co_await pollers->lock();
    if (moved_on()) co_return;
    log::info(log::target::kLib, "{}: Verbunden als {}", token.label, registration->clientName);
    entry.poller.start();
    list->push_back(std::move(entry));
    co_return;
  }
}

struct ConnectRun {
  std::expected<std::string, std::string> result;
  std::vector<core::TokenEntry> passing_failures;
  std::string server_url;
  std::uint64_t generation = 0;
};

async::Task<ConnectRun> connect_run(PollerListHandle pollers, ConfigHandle config,
                                    const ConnectEnv& env);

}  // namespace

namespace {

async::Task<ConnectRun> connect_run(PollerListHandle pollers, ConfigHandle config,
                                    const ConnectEnv& env) {
  ConnectRun run;
  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) {
    run.result = std::unexpected(std::string("Keine aktiven Tokens konfiguriert"));
    co_return run;
  }

  co_await stop_all_pollers(pollers);

  std::vector<std::string> lines;
  const OutcomeSink sink = [&lines, &run](Outcome outcome, const core::TokenEntry& token,
                                          const std::string& text, const net::ApiError* error) {
    switch (outcome) {
      case Outcome::ClientFailed:
        lines.push_back(fmt::format("{}: Fehler - {}", token.label, text));
        break;
      case Outcome::RegistrationFailed:
        lines.push_back(fmt::format("{}: Registrierung fehlgeschlagen - {}", token.label, text));
        if (error != nullptr && is_passing(*error)) run.passing_failures.push_back(token);
        break;
      case Outcome::Connected:
        lines.push_back(fmt::format("{}: Verbunden als {}", token.label, text));
        break;
    }
  };
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink);
  const bool connected = !entries.empty();
  co_await store_entries(pollers, std::move(entries));
  run.generation = pollers->generation.load();
  run.server_url = snapshot.server_url;

  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (connected) {
    run.result = std::move(text);
  } else {
    run.result = std::unexpected(std::move(text));
  }
  co_return run;
}

}  // namespace

async::Task<void> stop_all_pollers(PollerListHandle pollers) {
  auto list = co_await pollers->lock();
  for (auto& entry : *list) entry.poller.stop();
  list->clear();
  pollers->generation.fetch_add(1);
}

async::Task<std::expected<std::string, std::string>> connect_all(PollerListHandle pollers,
                                                                 ConfigHandle config,
                                                                 ConnectEnv env) {
  auto run = co_await connect_run(std::move(pollers), std::move(config), env);
  co_return std::move(run.result);
}

async::Task<void> auto_connect(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  auto run = co_await connect_run(pollers, std::move(config), env);
  if (run.result) {
    log::info(log::target::kLib, "Auto-connect: {}", *run.result);
  } else {
    log::warn(log::target::kLib, "Auto-connect fehlgeschlagen: {}", run.result.error());
  }
  // At start the network or the service may not be up yet: such tokens keep trying.
  for (auto& token : run.passing_failures) {
    async::spawn(
        retry_registration(pollers, run.generation, std::move(token), run.server_url, env));
  }
}

async::Task<void> restart_pollers(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  co_await stop_all_pollers(pollers);

  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) co_return;

  const OutcomeSink sink = [](Outcome outcome, const core::TokenEntry& token,
                              const std::string& text, const net::ApiError*) {
    switch (outcome) {
      case Outcome::ClientFailed:
        log::warn(log::target::kLib, "{}: Verbindung fehlgeschlagen - {}", token.label, text);
        break;
      case Outcome::RegistrationFailed:
        log::warn(log::target::kLib, "{}: Registrierung fehlgeschlagen - {}", token.label, text);
        break;
      case Outcome::Connected:
        log::info(log::target::kLib, "{}: Verbunden als {}", token.label, text);
        break;
    }
  };
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink);
  co_await store_entries(pollers, std::move(entries));
}

}  // namespace quorvane::app
