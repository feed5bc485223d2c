#include "app/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "app/job_printing.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/spooler.hpp"

namespace quorvane::app {
namespace {

enum class Outcome { ClientFailed, RegistrationFailed, Connected, Locked, NoPrintSystem };

// Reports the outcome of one token: the token, and the error or the client name as text.
using OutcomeSink = std::function<void(Outcome, const core::TokenEntry& token, const std::string&)>;

constexpr std::string_view kLockedToken = "Gespeicherter Token kann nicht entsperrt werden";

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

std::chrono::milliseconds scaled(std::uint64_t ms, double scale) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms) * scale));
}

std::shared_ptr<network::JobLedger> ledger_of(const ConnectEnv& env, const std::string& token_id,
                                              const network::ApiClient& client) {
  if (!env.journal) return nullptr;
  return env.journal->ledger_for(token_id, client);
}

// The printers as the spooler lists them without looking into any queue: cheap enough to
// compare at every heartbeat. None when the spooler cannot say.
struct LeanPrinters {
  std::vector<platform::SpoolerPrinter> printers;
  std::optional<std::string> default_printer;
  bool operator==(const LeanPrinters&) const = default;
};

// The lean listing, or why there is none: the spooler's text when it does not answer, nothing
// when it answered and could not say.
std::expected<LeanPrinters, std::optional<std::string>> lean_or_why(
    const printing::Backends& backends) {
  if (!backends.spooler) return LeanPrinters{};
  auto listed = backends.spooler->enum_printers();
  if (!listed) {
    using Kind = platform::EnumPrintersError::Kind;
    if (listed.error().kind == Kind::NoneOrSizingFailed) return LeanPrinters{};
    if (listed.error().kind == Kind::Unreachable) return std::unexpected(listed.error().text);
    return std::unexpected(std::nullopt);
  }
  return LeanPrinters{std::move(listed->printers), std::move(listed->default_printer)};
}

std::optional<LeanPrinters> lean_listing(const printing::Backends& backends) {
  auto lean = lean_or_why(backends);
  if (!lean) return std::nullopt;
  return std::move(*lean);
}

// The printers the registration sends, with the lean listing they were taken with.
struct RegisteredPrinters {
  std::vector<network::WirePrinter> wire;
  std::optional<LeanPrinters> lean;
};

// One look at the installed printers, off the runtime's threads; the error says that the print
// system does not answer.
async::Task<std::expected<RegisteredPrinters, std::string>> look_at_printers(
    printing::Backends backends) {
  co_return co_await async::run_blocking(
      [&backends]() -> std::expected<RegisteredPrinters, std::string> {
        RegisteredPrinters result;
        auto lean = lean_or_why(backends);
        // A cupsd that does not answer is asked once, not twice, for its time limit.
        if (!lean && lean.error()) return std::unexpected(std::move(*lean.error()));
        if (lean) result.lean = std::move(*lean);
        auto printers = printing::list_reachable_printers(backends);
        if (!printers) return std::unexpected(std::move(printers.error()));
        for (const auto& printer : *printers) {
          const auto& caps = printer.capabilities;
          result.wire.push_back(network::WirePrinter{printer.name, printer.is_default,
                                                     printer.is_network, caps.pdf, caps.zpl,
                                                     caps.escpos, caps.dpi});
        }
        return result;
      });
}

// The printers, waiting for a print system that does not answer yet (at login cupsd may still
// be starting) with the poller's doubling pause, at most env.spooler_wait.
async::Task<std::expected<RegisteredPrinters, std::string>> wait_for_printers(
    const ConnectEnv& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.spooler_wait;
  std::uint64_t retry_ms = env.timings.retry_start_ms;
  while (true) {
    auto printers = co_await look_at_printers(env.backends);
    if (printers || std::chrono::steady_clock::now() >= deadline) co_return printers;
    core::log::warn(core::log::target::kLib,
                    "Warte auf das Drucksystem vor der Registrierung: {} (Retry in {}ms)",
                    printers.error(), retry_ms);
    co_await async::sleep_for(scaled(retry_ms, env.timings.retry_sleep_scale));
    retry_ms = std::min(retry_ms * 2, env.timings.retry_max_ms);
  }
}

// The token to send: a stored value that could not be unlocked at load is tried again now, and
// stays unsent (none) while its key is still out of reach.
async::Task<std::optional<std::string>> readable_token(const ConnectEnv& env,
                                                       const std::string& stored) {
  if (!env.protector) co_return stored;
  auto bytes = core::base64_decode(stored);
  if (!bytes || !env.protector->could_not_unprotect(*bytes)) co_return stored;
  auto* protector = env.protector.get();
  auto plain =
      co_await async::run_blocking([protector, &bytes] { return protector->unprotect(*bytes); });
  if (!plain || !core::is_valid_utf8(*plain)) co_return std::nullopt;
  co_return std::move(*plain);
}

// What a poller registered last; the heartbeat hook compares the spooler's list with it.
struct KnownPrinters {
  std::mutex mutex;
  std::optional<LeanPrinters> lean;
  // A comparison is under way (a hung cupsd may hold one for its time limit).
  std::atomic<bool> busy{false};
};

// After a heartbeat: when the printers are no longer those registered (a queue added or
// removed, another default), the registration is sent again with the new list. A print system
// that does not answer changes nothing; a failed registration is tried at the next heartbeat.
// Runs on a task of its own, one at a time per poller, and not once the poller was stopped.
async::Task<void> follow_printers(network::ApiClient client, printing::Backends backends,
                                  std::shared_ptr<KnownPrinters> known, std::string label,
                                  std::shared_ptr<std::atomic<bool>> running) {
  struct Done {
    KnownPrinters* known;
    ~Done() { known->busy.store(false); }
  } done{known.get()};
  auto now = co_await async::run_blocking([&backends] { return lean_listing(backends); });
  if (!now) co_return;
  {
    const std::lock_guard lock(known->mutex);
    if (known->lean == now) co_return;
  }
  auto printers = co_await look_at_printers(backends);
  if (!printers || !running->load()) co_return;
  auto registration = co_await client.register_client(printers->wire);
  if (!registration) {
    core::log::warn(core::log::target::kLib,
                    "{}: Druckerliste geändert, Registrierung fehlgeschlagen - {}", label,
                    registration.error().to_string());
    co_return;
  }
  core::log::info(core::log::target::kLib,
                  "{}: Druckerliste geändert, neu registriert ({} Drucker)", label,
                  printers->wire.size());
  const std::lock_guard lock(known->mutex);
  known->lean = std::move(printers->lean);
}

// A registered token's entry, its poller set up to record its jobs and follow the printers.
PollerEntry make_entry(const core::TokenEntry& token, const network::ApiClient& client,
                       const ConnectEnv& env, network::JobPrinter printer,
                       const RegisteredPrinters& registered) {
  PollerEntry entry{token.id, token.label, client,
                    network::Poller(client, std::move(printer), env.timings,
                                    ledger_of(env, token.id, client), env.recent_jobs)};
  entry.poller.record_jobs_in(env.history);
  auto known = std::make_shared<KnownPrinters>();
  known->lean = registered.lean;
  entry.poller.after_heartbeat([client, backends = env.backends, known, label = token.label,
                                running = entry.poller.running()] {
    if (known->busy.exchange(true)) return;
    async::spawn(follow_printers(client, backends, known, label, running));
  });
  return entry;
}

// A token of a run that has no entry: tried again after a short pause when the failure may
// pass by itself, after env.refused_retry otherwise.
struct Unconnected {
  core::TokenEntry token;
  bool refused = false;
  std::string error;
};

// Builds, registers and starts one poller per token, in token order, with no lock held. The
// started pollers run from here on but stay private to the caller until it stores them. Tokens
// that could not be connected go to `unconnected`. The arguments live in the awaiting caller's
// frame.
async::Task<std::vector<PollerEntry>> connect_tokens(const std::vector<core::TokenEntry>& tokens,
                                                     const std::string& server_url,
                                                     const ConnectEnv& env, const OutcomeSink& sink,
                                                     std::vector<Unconnected>& unconnected) {
  // Without an answer from the print system nobody is registered: an empty list would tell the
  // service that this computer has no printer.
  auto printers = co_await wait_for_printers(env);
  if (!printers) {
    for (const auto& token : tokens) {
      sink(Outcome::NoPrintSystem, token, printers.error());
      unconnected.push_back({token, false, printers.error()});
    }
    co_return std::vector<PollerEntry>{};
  }

  const network::JobPrinter printer = make_job_printer(env.backends, env.journal);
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
    const auto secret = co_await readable_token(env, token.token);
    if (!secret) {
      sink(Outcome::Locked, token, std::string(kLockedToken));
      unconnected.push_back({token, true, std::string(kLockedToken)});
      continue;
    }
    auto client = network::ApiClient::create(server_url, *secret, env.http);
    if (!client) {
      sink(Outcome::ClientFailed, token, client.error().to_string());
      unconnected.push_back({token, true, client.error().to_string()});
      continue;
    }
    auto registration = co_await client->register_client(printers->wire);
    if (!registration) {
      sink(Outcome::RegistrationFailed, token, registration.error().to_string());
      unconnected.push_back(
          {token, !registration.error().may_pass(), registration.error().to_string()});
      continue;
    }
    sink(Outcome::Connected, token, registration->clientName);
    entries.push_back(make_entry(token, *client, env, printer, *printers));
    entries.back().poller.start();
  }
  guard.entries = nullptr;
  co_return entries;
}

std::vector<TokenTrouble> troubles_of(const std::vector<Unconnected>& unconnected) {
  std::vector<TokenTrouble> troubles;
  for (const auto& u : unconnected) troubles.push_back({u.token.id, u.token.label, u.error});
  return troubles;
}

// Replaces the list's content; whatever stands there now came from an overlapping run and is
// stopped before it is dropped, in the same holding. The run's troubles replace the earlier
// ones. Yields the list's generation it set.
async::Task<std::uint64_t> store_entries(PollerListHandle pollers, std::vector<PollerEntry> entries,
                                         std::vector<TokenTrouble> troubles) {
  co_return co_await pollers->with([&](std::vector<PollerEntry>& list) {
    for (auto& entry : list) entry.poller.retire();
    list = std::move(entries);
    const auto generation = pollers->generation.fetch_add(1) + 1;
    pollers->replace_troubles(std::move(troubles));
    return generation;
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

// One token that could not be connected: registered again until it succeeds, it was removed or
// disabled, or the list was emptied or replaced (a connect, a disconnect, a token change) since
// `generation`. A failure that may pass is tried again after the poller's doubling pause, a
// refusal (or a key still out of reach) after env.refused_retry. Each attempt takes the server
// and the token as configured then, so a corrected address is used at the next attempt. Its
// row among the list's troubles carries the latest error.
async::Task<void> retry_registration(PollerListHandle pollers, ConfigHandle config,
                                     std::uint64_t generation, Unconnected first, ConnectEnv env) {
  const std::string token_id = first.token.id;
  std::string label = first.token.label;
  std::uint64_t retry_ms = env.timings.retry_start_ms;
  bool refused = first.refused;
  const auto moved_on = [&] {
    if (pollers->generation.load() == generation) return false;
    core::log::debug(core::log::target::kLib, "{}: Verbindungsversuche beendet", label);
    return true;
  };
  const auto failed = [&](std::string error, bool for_now_refused) {
    refused = for_now_refused;
    pollers->note_trouble(generation, {token_id, label, std::move(error)});
  };
  while (true) {
    std::chrono::milliseconds pause = env.refused_retry;
    if (!refused) {
      pause = scaled(retry_ms, env.timings.retry_sleep_scale);
      retry_ms = std::min(retry_ms * 2, env.timings.retry_max_ms);
    }
    co_await async::sleep_for(pause);
    if (moved_on()) co_return;

    const core::AppConfig snapshot = co_await copy_config(config);
    const auto token = std::ranges::find(snapshot.tokens, token_id, &core::TokenEntry::id);
    if (token == snapshot.tokens.end() || !token->enabled) {
      core::log::debug(core::log::target::kLib, "{}: Verbindungsversuche beendet", label);
      pollers->clear_trouble(generation, token_id);
      co_return;
    }
    label = token->label;
    const auto secret = co_await readable_token(env, token->token);
    if (!secret) {
      core::log::warn(core::log::target::kLib, "{}: {} (Retry in {}ms)", label, kLockedToken,
                      env.refused_retry.count());
      failed(std::string(kLockedToken), true);
      continue;
    }
    auto printers = co_await look_at_printers(env.backends);
    if (!printers) {
      core::log::warn(core::log::target::kLib,
                      "{}: Registrierung wartet auf das Drucksystem - {} (Retry in {}ms)", label,
                      printers.error(), retry_ms);
      failed(printers.error(), false);
      continue;
    }
    auto client = network::ApiClient::create(snapshot.server_url, *secret, env.http);
    if (!client) {
      core::log::warn(core::log::target::kLib, "{}: Verbindung fehlgeschlagen - {} (Retry in {}ms)",
                      label, client.error().to_string(), env.refused_retry.count());
      failed(client.error().to_string(), true);
      continue;
    }
    auto registration = co_await client->register_client(printers->wire);
    if (moved_on()) co_return;
    if (!registration) {
      const bool passing = registration.error().may_pass();
      core::log::warn(core::log::target::kLib,
                      "{}: Registrierung fehlgeschlagen - {} (Retry in {}ms)", label,
                      registration.error().to_string(),
                      passing ? retry_ms : static_cast<std::uint64_t>(env.refused_retry.count()));
      failed(registration.error().to_string(), !passing);
      continue;
    }
    PollerEntry entry =
        make_entry(*token, *client, env, make_job_printer(env.backends, env.journal), *printers);
    co_await pollers->with([&](std::vector<PollerEntry>& list) {
      if (moved_on()) return;
      core::log::info(core::log::target::kLib, "{}: Verbunden als {}", label,
                      registration->clientName);
      entry.poller.start();
      list.insert(place_of(list, snapshot, token_id), std::move(entry));
      pollers->clear_trouble(generation, token_id);
    });
    co_return;
  }
}

// Tokens that could not be connected keep trying in the background: at login the network, the
// service or the print system may not be up yet, a token may be enabled at the service later.
void keep_trying(const PollerListHandle& pollers, const ConfigHandle& config,
                 std::uint64_t generation, std::vector<Unconnected> unconnected,
                 const ConnectEnv& env) {
  for (auto& token : unconnected) {
    async::spawn(retry_registration(pollers, config, generation, std::move(token), env));
  }
}

}  // namespace

async::Task<void> stop_all_pollers(PollerListHandle pollers) {
  co_await pollers->with([&](std::vector<PollerEntry>& list) {
    for (auto& entry : list) entry.poller.stop();
    list.clear();
    pollers->generation.fetch_add(1);
    pollers->replace_troubles({});
  });
}

async::Task<void> retire_all_pollers(PollerListHandle pollers) {
  co_await pollers->with([&](std::vector<PollerEntry>& list) {
    for (auto& entry : list) entry.poller.retire();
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

  co_await retire_all_pollers(pollers);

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
      case Outcome::Locked:
        lines.push_back(fmt::format("{}: {}", token.label, text));
        break;
      case Outcome::NoPrintSystem:
        lines.push_back(
            fmt::format("{}: Registrierung wartet auf das Drucksystem - {}", token.label, text));
        break;
    }
  };
  std::vector<Unconnected> unconnected;
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink, unconnected);
  const bool connected = !entries.empty();
  const auto generation =
      co_await store_entries(pollers, std::move(entries), troubles_of(unconnected));
  keep_trying(pollers, config, generation, std::move(unconnected), env);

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
  co_await retire_all_pollers(pollers);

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
      case Outcome::Locked:
        core::log::warn(core::log::target::kLib, "{}: {}", token.label, text);
        break;
      case Outcome::NoPrintSystem:
        core::log::warn(core::log::target::kLib,
                        "{}: Registrierung wartet auf das Drucksystem - {}", token.label, text);
        break;
    }
  };
  std::vector<Unconnected> unconnected;
  auto entries = co_await connect_tokens(tokens, snapshot.server_url, env, sink, unconnected);
  const auto generation =
      co_await store_entries(pollers, std::move(entries), troubles_of(unconnected));
  keep_trying(pollers, config, generation, std::move(unconnected), env);
}

}  // namespace quorvane::app
