#include "network/connect.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "printing/discovery.hpp"

namespace quorvane::net {
namespace {

enum class Outcome { ClientFailed, RegistrationFailed, Connected };

// Reports the outcome of one token: its label and the error text or the client name.
using OutcomeSink = std::function<void(Outcome, const std::string& label, const std::string&)>;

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

  std::vector<PollerEntry> entries;
  // Pollers started here are out of reach of disconnect and status until stored: should the run
  // fail half-way, they must not be left running.
  struct StopUnlessStored {
    std::vector<PollerEntry>* entries;
    ~StopUnlessStored() {
      if (entries) for (auto& entry : *entries) entry.poller.stop();
    }
  } guard{&entries};
  for (const auto& token : tokens) {
    auto client = ApiClient::create(server_url, token.token, env.http);
    if (!client) {
      sink(Outcome::ClientFailed, token.label, client.error().to_string());
      continue;
    }
    auto registration = co_await client->register_client(printers);
    if (!registration) {
      sink(Outcome::RegistrationFailed, token.label, registration.error().to_string());
      continue;
    }
    sink(Outcome::Connected, token.label, registration->clientName);
    entries.push_back(PollerEntry{token.id, token.label, *client, Poller(*client, env.backends, env.timings)});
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
}

}  // namespace

async::Task<void> stop_all_pollers(PollerListHandle pollers) {
  auto list = co_await pollers->lock();
  for (auto& entry : *list) entry.poller.stop();
  list->clear();
}

async::Task<std::expected<std::string, std::string>> connect_all(PollerListHandle pollers,
                                                                 ConfigHandle config,
                                                                 ConnectEnv env) {
  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) co_return std::unexpected(std::string("Keine aktiven Tokens konfiguriert"));

  co_await stop_all_pollers(pollers);

  std::vector<std::string> lines;
  const OutcomeSink sink = [&lines](Outcome outcome, const std::string& label,
                                    const std::string& text) {
    switch (outcome) {
      case Outcome::ClientFailed:
        lines.push_back(fmt::format("{}: Fehler - {}", label, text));
        break;
      case Outcome::RegistrationFailed:
        lines.push_back(fmt::format("{}: Registrierung fehlgeschlagen - {}", label, text));
        break;
      case Outcome::Connected:
        lines.push_back(fmt::format("{}: Verbunden als {}", label, text));
        break;
    }
  };
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink);
  const bool connected = !entries.empty();
  co_await store_entries(pollers, std::move(entries));

  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (connected) co_return text;
  co_return std::unexpected(std::move(text));
}

async::Task<void> auto_connect(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  auto result = co_await connect_all(std::move(pollers), std::move(config), std::move(env));
  if (result) {
    log::info(log::target::kLib, "Auto-connect: {}", *result);
  } else {
    log::warn(log::target::kLib, "Auto-connect fehlgeschlagen: {}", result.error());
  }
}

async::Task<void> restart_pollers(PollerListHandle pollers, ConfigHandle config, ConnectEnv env) {
  co_await stop_all_pollers(pollers);

  const core::AppConfig snapshot = co_await copy_config(config);
  auto tokens = enabled_tokens(snapshot);
  if (tokens.empty()) co_return;

  const OutcomeSink sink = [](Outcome outcome, const std::string& label, const std::string& text) {
    switch (outcome) {
      case Outcome::ClientFailed:
        log::warn(log::target::kLib, "{}: Verbindung fehlgeschlagen - {}", label, text);
        break;
      case Outcome::RegistrationFailed:
        log::warn(log::target::kLib, "{}: Registrierung fehlgeschlagen - {}", label, text);
        break;
      case Outcome::Connected:
        log::info(log::target::kLib, "{}: Verbunden als {}", label, text);
        break;
    }
  };
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink);
  co_await store_entries(pollers, std::move(entries));
}

}  // namespace quorvane::net
