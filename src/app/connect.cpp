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

// Reports the outcome of one token: the token, and the error or the client name as text.
using OutcomeSink = std::function<void(Outcome, const core::TokenEntry& token, const std::string&)>;

async::Task<core::AppConfig> copy_config(ConfigHandle config) {
  co_return co_await config->with([](const core::AppConfig& current) { return current; });
}

std::vector<core::TokenEntry> enabled_tokens(const core::AppConfig& config) {
  std::vector<core::TokenEntry> tokens;
  for (const auto& token : config.tokens) {
    if (token.enabled) tokens.push_back(token);
  }
  return tokens;
}

// The installed printers as the registration sends them, listed off the runtime's threads.
async::Task<std::vector<network::WirePrinter>> registered_printers(printing::Backends backends) {
  co_return co_await async::run_blocking([&backends] {
    std::vector<network::WirePrinter> wire;
    for (const auto& printer : printing::list_printers(backends)) {
      const auto& caps = printer.capabilities;
      wire.push_back(network::WirePrinter{printer.name, printer.is_default, printer.is_network,
                                          caps.pdf, caps.zpl, caps.escpos, caps.dpi});
    }
    return wire;
  });
}

// Builds, registers and starts one poller per token, in token order, with no lock held. The
// started pollers run from here on but stay private to the caller until it stores them. Tokens
// whose registration failed for a passing reason go to `passing`. The arguments live in the
// awaiting caller's frame.
async::Task<std::vector<PollerEntry>> connect_tokens(const std::vector<core::TokenEntry>& tokens,
                                                     const std::string& server_url,
                                                     const ConnectEnv& env, const OutcomeSink& sink,
                                                     std::vector<core::TokenEntry>& passing) {
  auto printers = co_await registered_printers(env.backends);

  const network::JobPrinter printer = make_job_printer(env.backends);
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
    auto client = network::ApiClient::create(server_url, token.token, env.http);
    if (!client) {
      sink(Outcome::ClientFailed, token, client.error().to_string());
      continue;
    }
    auto registration = co_await client->register_client(printers);
    if (!registration) {
      sink(Outcome::RegistrationFailed, token, registration.error().to_string());
      if (registration.error().may_pass()) passing.push_back(token);
      continue;
    }
    sink(Outcome::Connected, token, registration->clientName);
    entries.push_back(PollerEntry{token.id, token.label, *client,
                                  network::Poller(*client, printer, env.timings, env.recent_jobs)});
    entries.back().poller.start();
  }
  guard.entries = nullptr;
  co_return entries;
}

// Replaces the list's content; whatever stands there now came from an overlapping run and is
// stopped before it is dropped, in the same holding. Yields the list's generation it set.
async::Task<std::uint64_t> store_entries(PollerListHandle pollers,
                                         std::vector<PollerEntry> entries) {
  co_return co_await pollers->with([&](std::vector<PollerEntry>& list) {
    for (auto& entry : list) entry.poller.stop();
    list = std::move(entries);
    return pollers->generation.fetch_add(1) + 1;
  });
}

// Where a token's entry goes so that the list keeps the order of the configured tokens.
std::vector<PollerEntry>::iterator place_of(std::vector<PollerEntry>& list,
                                            const core::AppConfig& config,
                                            const std::string& token_id) {
  const auto rank = [&config](const std::string& id) {
    const auto it = std::ranges::find(config.tokens, id, &core::TokenEntry::id);
    return static_cast<std::size_t>(it - config.tokens.begin());
  };
  const auto mine = rank(token_id);
  return std::ranges::find_if(
      list, [&](const PollerEntry& entry) { return rank(entry.token_id) > mine; });
}

// One token whose registration failed for a passing reason: registered again with the poller's
// doubling pause until it succeeds, fails for good, or the list was emptied or replaced (a
// connect, a disconnect, a token change) since `generation`. Each attempt takes the server and
// the token as configured then, so a corrected address is used at the next attempt.
async::Task<void> retry_registration(PollerListHandle pollers, ConfigHandle config,
                                     std::uint64_t generation, std::string token_id,
                                     std::string label, ConnectEnv env) {
  std::uint64_t retry_ms = env.timings.retry_start_ms;
  const auto moved_on = [&] {
    if (pollers->generation.load() == generation) return false;
    core::log::debug(core::log::target::kLib, "{}: Verbindungsversuche beendet", label);
    return true;
  };
  while (true) {
    const auto pause =
        static_cast<std::int64_t>(static_cast<double>(retry_ms) * env.timings.retry_sleep_scale);
    co_await async::sleep_for(std::chrono::milliseconds(pause));
    if (moved_on()) co_return;
    retry_ms = std::min(retry_ms * 2, env.timings.retry_max_ms);

    const core::AppConfig snapshot = co_await copy_config(config);
    const auto token = std::ranges::find(snapshot.tokens, token_id, &core::TokenEntry::id);
    if (token == snapshot.tokens.end() || !token->enabled) {
      core::log::debug(core::log::target::kLib, "{}: Verbindungsversuche beendet", label);
      co_return;
    }
    label = token->label;
    auto printers = co_await registered_printers(env.backends);
    auto client = network::ApiClient::create(snapshot.server_url, token->token, env.http);
    if (!client) {
      core::log::warn(core::log::target::kLib, "{}: Verbindung fehlgeschlagen - {}", label,
                      client.error().to_string());
      co_return;
    }
    auto registration = co_await client->register_client(printers);
    if (moved_on()) co_return;
    if (!registration) {
      if (!registration.error().may_pass()) {
        core::log::warn(core::log::target::kLib, "{}: Registrierung fehlgeschlagen - {}", label,
                        registration.error().to_string());
        co_return;
      }
      core::log::warn(core::log::target::kLib,
                      "{}: Registrierung fehlgeschlagen - {} (Retry in {}ms)", label,
                      registration.error().to_string(), retry_ms);
      continue;
    }
    PollerEntry entry{
        token_id, label, *client,
        network::Poller(*client, make_job_printer(env.backends), env.timings, env.recent_jobs)};
    co_await pollers->with([&](std::vector<PollerEntry>& list) {
      if (moved_on()) return;
      core::log::info(core::log::target::kLib, "{}: Verbunden als {}", label,
                      registration->clientName);
      entry.poller.start();
      list.insert(place_of(list, snapshot, token_id), std::move(entry));
    });
    co_return;
  }
}

// Tokens that failed to register for a passing reason keep trying in the background: at login
// the network or the service may not be up yet, and a service that is down comes back.
void keep_trying(const PollerListHandle& pollers, const ConfigHandle& config,
                 std::uint64_t generation, const std::vector<core::TokenEntry>& tokens,
                 const ConnectEnv& env) {
  for (const auto& token : tokens) {
    async::spawn(retry_registration(pollers, config, generation, token.id, token.label, env));
  }
}

}  // namespace

async::Task<void> stop_all_pollers(PollerListHandle pollers) {
  co_await pollers->with([&](std::vector<PollerEntry>& list) {
    for (auto& entry : list) entry.poller.stop();
    list.clear();
    pollers->generation.fetch_add(1);
  });
}

async::Task<std::expected<std::string, std::string>> connect_all(PollerListHandle pollers,
                                                                 ConfigHandle config,
                                                                 ConnectEnv env) {
  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) co_return std::unexpected(std::string("Keine aktiven Tokens konfiguriert"));

  co_await stop_all_pollers(pollers);

  std::vector<std::string> lines;
  const OutcomeSink sink = [&lines](Outcome outcome, const core::TokenEntry& token,
                                    const std::string& text) {
    switch (outcome) {
      case Outcome::ClientFailed:
        lines.push_back(fmt::format("{}: Fehler - {}", token.label, text));
        break;
      case Outcome::RegistrationFailed:
        lines.push_back(fmt::format("{}: Registrierung fehlgeschlagen - {}", token.label, text));
        break;
      case Outcome::Connected:
        lines.push_back(fmt::format("{}: Verbunden als {}", token.label, text));
        break;
    }
  };
  std::vector<core::TokenEntry> passing;
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink, passing);
  const bool connected = !entries.empty();
  const auto generation = co_await store_entries(pollers, std::move(entries));
  keep_trying(pollers, config, generation, passing, env);

  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (!connected) co_return std::unexpected(std::move(text));
  co_return text;
}

async::Task<void> auto_connect(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  auto result = co_await connect_all(std::move(pollers), std::move(config), std::move(env));
  if (result) {
    core::log::info(core::log::target::kLib, "Auto-connect: {}", *result);
  } else {
    core::log::warn(core::log::target::kLib, "Auto-connect fehlgeschlagen: {}", result.error());
  }
}

async::Task<void> restart_pollers(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  co_await stop_all_pollers(pollers);

  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) co_return;

  const OutcomeSink sink = [](Outcome outcome, const core::TokenEntry& token,
                              const std::string& text) {
    switch (outcome) {
      case Outcome::ClientFailed:
        core::log::warn(core::log::target::kLib, "{}: Verbindung fehlgeschlagen - {}", token.label,
                        text);
        break;
      case Outcome::RegistrationFailed:
        core::log::warn(core::log::target::kLib, "{}: Registrierung fehlgeschlagen - {}",
                        token.label, text);
        break;
      case Outcome::Connected:
        core::log::info(core::log::target::kLib, "{}: Verbunden als {}", token.label, text);
        break;
    }
  };
  std::vector<core::TokenEntry> passing;
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink, passing);
  const auto generation = co_await store_entries(pollers, std::move(entries));
  keep_trying(pollers, config, generation, passing, env);
}

}  // namespace quorvane::app
