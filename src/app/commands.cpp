/*
 * Each web UI command is a body over the shared CommandContext, listed in one constant table of 15
 * entries that find_command searches by name. dispatch_command picks the path from the entry: a
 * MainThread body runs inline, and a Blocking body is posted to the blocking pool. A Task command
 * first tries its try_now, and otherwise it is spawned as a coroutine that reads its arguments and
 * awaits the body. The pool and task paths turn a thrown exception into an error result. The token
 * commands save under the configuration lock and restart the pollers after that lock is released.
 */
#include "app/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <utility>

#include "app/autostart_fix.hpp"
#include "app/job_printing.hpp"
#include "app/job_verdict.hpp"
#include "app/status.hpp"
#include "core/file_logger.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "printing/discovery.hpp"
#include "printing/test_page.hpp"

namespace quorvane::app {
namespace {

// The save runs on the blocking pool. The lambda holds the store by pointer and the configuration
// by reference, and both stay alive in the awaiting caller's frame until run_blocking resumes it.
async::Task<std::expected<void, std::string>> save_file(const CommandContext& ctx,
                                                        const core::AppConfig& config) {
  const auto* store = &ctx.config_store;
  co_return co_await async::run_blocking(
      [store, &config] { return core::AppConfig::save(*store, config); });
}

// Retires the current pollers and connects the enabled tokens of the configuration as it stands
// now. Connection failures are only logged and never reach the command's answer.
async::Task<void> restart(const CommandContext& ctx) {
  co_await restart_pollers(ctx.state.pollers, ctx.state.config, ctx.connect);
}

// ---- bodies ---------------------------------------------------------------------------------

async::Task<CommandResult> get_config(const CommandContext& ctx) {
  co_return co_await ctx.state.config->with(
      [](const core::AppConfig& config) { return config.to_json(); });
}

// The order is the file, then the autostart entry, then the shared record. A failed save changes
// nothing. A failed autostart switch leaves the file written while the shared record keeps its
// earlier settings.
async::Task<CommandResult> save_config(const CommandContext& ctx, core::AppConfig config) {
  if (auto saved = co_await save_file(ctx, config); !saved)
    co_return std::unexpected(saved.error());
  // The entry is a file too: its writes stay off the async workers like the config's.
  const bool auto_start = config.auto_start;
  const CommandContext* context = &ctx;
  auto switched =
      co_await async::run_blocking([context, auto_start]() -> std::expected<void, std::string> {
        // executable() is called on the pool thread as well. Its error is handled inside
        // enable_repaired_autostart, which then keeps the facility's own entry.
        if (!auto_start) return context->autostart->disable();
        return enable_repaired_autostart(*context->autostart, context->executable());
      });
  if (!switched) co_return std::unexpected(switched.error());
  // The shared record is replaced only after both writes have succeeded.
  co_await ctx.state.config->with([&](core::AppConfig& current) { current = std::move(config); });
  // Null is the answer of a command that has no result.
  co_return nullptr;
}

async::Task<CommandResult> add_token(const CommandContext& ctx, std::string label,
                                     std::string token) {
  core::TokenEntry entry{core::new_uuid_v4(), std::move(label), std::move(token), true};
  const auto* store = &ctx.config_store;
  // The token commands keep the lock through their write: two of them never interleave their
  // change and their save, so the file never loses the other's change.
  auto saved = co_await ctx.state.config->with_blocking(
      [&](core::AppConfig& config) -> std::expected<void, std::string> {
        // The same token twice would run two pollers that take each other's jobs.
        const auto same = std::ranges::find(config.tokens, entry.token, &core::TokenEntry::token);
        if (same != config.tokens.end()) {
          return std::unexpected(
              fmt::format("Dieser Token ist bereits konfiguriert (\"{}\")", same->label));
        }
        config.tokens.push_back(entry);
        return core::AppConfig::save(*store, config);
      });
  // A failed save returns before the restart. The restart runs only after with_blocking has
  // released the configuration lock, so it can take that lock itself through copy_config.
  if (!saved) co_return std::unexpected(saved.error());
  co_await restart(ctx);
  // The answer carries the new entry, including the id generated above.
  co_return entry.to_json();
}

async::Task<CommandResult> update_token(const CommandContext& ctx, std::string id,
                                        std::optional<std::string> label,
                                        std::optional<bool> enabled) {
  const auto* store = &ctx.config_store;
  auto saved = co_await ctx.state.config->with_blocking(
      [&](core::AppConfig& config) -> std::expected<void, std::string> {
        auto it = std::find_if(config.tokens.begin(), config.tokens.end(),
                               [&](const core::TokenEntry& e) { return e.id == id; });
        if (it == config.tokens.end()) return std::unexpected(std::string("Token nicht gefunden"));
        if (label) it->label = std::move(*label);
        if (enabled) it->enabled = *enabled;
        return core::AppConfig::save(*store, config);
      });
  if (!saved) co_return std::unexpected(saved.error());
  // Only a change of enabled restarts the pollers. A new label alone is saved, but running entries
  // keep the label they were built with until the next connect or restart.
  if (enabled) co_await restart(ctx);
  co_return nullptr;
}

async::Task<CommandResult> remove_token(const CommandContext& ctx, std::string id) {
  const auto* store = &ctx.config_store;
  // An id that matches no token removes nothing, yet the file is still saved and the pollers are
  // still restarted.
  auto saved = co_await ctx.state.config->with_blocking([&](core::AppConfig& config) {
    std::erase_if(config.tokens, [&](const core::TokenEntry& e) { return e.id == id; });
    return core::AppConfig::save(*store, config);
  });
  if (!saved) co_return std::unexpected(saved.error());
  co_await restart(ctx);
  co_return nullptr;
}

// connect_all answers with one line per token. It is an error when no token is enabled or none
// connected, and in the second case its text lists why each token failed.
async::Task<CommandResult> connect(const CommandContext& ctx) {
  auto result = co_await connect_all(ctx.state.pollers, ctx.state.config, ctx.connect);
  if (!result) co_return std::unexpected(result.error());
  co_return boost::json::value(*result);
}

// stop_all_pollers also raises the list's generation and empties the troubles, so every background
// retry ends at its next check.
async::Task<CommandResult> disconnect(const CommandContext& ctx) {
  co_await stop_all_pollers(ctx.state.pollers);
  co_return nullptr;
}

// Folds every entry into one status. For example, a running entry with 3 completed jobs and a
// stopped one with 1 failed job give connected and polling true, jobs_completed 3 and jobs_failed
// 1. last_poll comes from the last entry in list order that has one.
AppStatus status_of(const std::vector<PollerEntry>& list) {
  AppStatus status;
  for (const auto& entry : list) {
    const bool running = entry.poller.is_running();
    const auto completed = entry.poller.completed_count();
    const auto failed = entry.poller.failed_count();
    if (auto last = entry.poller.try_last_poll()) status.last_poll = std::move(last);
    auto health = entry.poller.poll_health();
    status.connections.push_back({entry.token_id, entry.label, true, running, completed, failed,
                                  std::move(health.last_error), std::move(health.last_answered),
                                  std::nullopt});
    status.connected = true;
    status.polling = status.polling || running;
    status.jobs_completed += completed;
    status.jobs_failed += failed;
  }
  return status;
}

// The tokens that could not be connected follow the connected ones, and the history comes
// with every answer, so the page needs no call of its own for either.
CommandResult with_troubles_and_history(AppStatus status, const CommandContext& ctx) {
  // troubles() returns a copy taken under its own lock, so its strings can be moved out. These
  // rows carry connected false and the connect error.
  for (auto& trouble : ctx.state.pollers->troubles()) {
    ConnectionStatus row;
    row.token_id = std::move(trouble.token_id);
    row.label = std::move(trouble.label);
    row.connected = false;
    row.connect_error = std::move(trouble.error);
    status.connections.push_back(std::move(row));
  }
  // The history is filled only when the connect environment has one.
  if (ctx.connect.history) status.history = ctx.connect.history->newest_first();
  return status.to_json();
}

async::Task<CommandResult> get_status(const CommandContext& ctx) {
  auto shown = co_await ctx.state.pollers->with(status_of);
  co_return with_troubles_and_history(std::move(shown), ctx);
}

// The page asks every two seconds; answered where it asks, that costs no thread hand-off.
std::optional<CommandResult> get_status_now(const CommandContext& ctx) {
  // try_with gives nothing while another holder has the list's mutex. The nullopt then makes the
  // dispatcher spawn get_status, which waits for that mutex.
  auto shown = ctx.state.pollers->try_with(status_of);
  if (!shown) return std::nullopt;
  return with_troubles_and_history(std::move(*shown), ctx);
}

async::Task<CommandResult> test_print(const CommandContext& ctx, std::string printer_name) {
  const auto* backends = &ctx.connect.backends;
  // A busy or full spooler is waited for as long as it would be for a job.
  network::SleepingSpoolerWait wait;
  // The submission record is shared by the print call's scope and by follow_verdict, which is
  // awaited only after the spooler has taken the page.
  auto submitted = std::make_shared<platform::cups::SubmittedJobs>();
  auto printed = co_await print_when_spooler_takes_it(
      [backends, &printer_name, &submitted] {
        const platform::cups::SubmissionScope scope(submitted);
        return printing::print_test_page(*backends, printer_name);
      },
      wait);
  if (!printed) co_return std::unexpected(printed.error().display());
  // The page counts as sent once cupsd has nothing against it.
  if (auto heard = co_await follow_verdict(submitted); !heard) {
    co_return std::unexpected(heard.error().display());
  }
  co_return boost::json::value("Testseite gesendet");
}

async::Task<CommandResult> get_autostart_enabled(const CommandContext& ctx) {
  auto* autostart = ctx.autostart.get();
  auto enabled = co_await async::run_blocking([autostart] { return autostart->is_enabled(); });
  if (!enabled) co_return std::unexpected(enabled.error());
  co_return boost::json::value(*enabled);
}

async::Task<CommandResult> check_for_update_manual(const CommandContext& ctx) {
  // With no updater registered, a manual check answers null, while install_update answers with an
  // error text.
  if (!ctx.updates.check_manual) co_return nullptr;
  co_return co_await ctx.updates.check_manual();
}

async::Task<CommandResult> install_update(const CommandContext& ctx) {
  if (!ctx.updates.install) co_return std::unexpected(std::string("Kein Update verfuegbar"));
  co_return co_await ctx.updates.install();
}

// No print system is not the same as no printer: an error, not an empty list.
CommandResult get_printers(const CommandContext& ctx) {
  auto printers = printing::list_reachable_printers(ctx.connect.backends);
  if (!printers) return std::unexpected(std::move(printers.error()));
  boost::json::array list;
  for (const auto& printer : *printers) list.push_back(printer.to_json());
  return list;
}

CommandResult get_log(const CommandContext& ctx) {
  return boost::json::value(core::read_log_tail(ctx.config_store));
}

CommandResult get_app_version(const CommandContext&) {
  return boost::json::value(core::kAppVersion);
}

// ---- the table ------------------------------------------------------------------------------

using shell::CommandArgs;

// A whole configuration given as one argument.
std::expected<core::AppConfig, std::string> config_argument(const CommandArgs& args,
                                                            std::string_view key) {
  // A missing key gives the error from required. An unparsable configuration gives an error that
  // names the command and the key.
  auto v = args.required(key);
  if (!v) return std::unexpected(v.error());
  auto parsed = core::AppConfig::from_json(**v);
  if (!parsed) return std::unexpected(shell::argument_error(args.command(), key, parsed.error()));
  return parsed;
}

// The task of a command that takes no arguments: the payload is not read.
template <async::Task<CommandResult> (*Body)(const CommandContext&)>
async::Task<CommandResult> without_args(const CommandContext& ctx, CommandArgs) {
  // This is not a coroutine itself: it hands back the body's task. That task's reference to ctx
  // stays valid because the dispatcher's coroutine frame owns the context.
  return Body(ctx);
}

// Each argument is read inside the task and before the body, in the order the command names
// them, so that a failed read never runs the body.
constexpr std::array<Command, 15> kCommands{{
    {"connect", RunsOn::Task, nullptr, without_args<connect>},
    {"disconnect", RunsOn::Task, nullptr, without_args<disconnect>},
    {"get_config", RunsOn::Task, nullptr, without_args<get_config>},
    {"save_config", RunsOn::Task, nullptr,
     [](const CommandContext& c, CommandArgs a) -> async::Task<CommandResult> {
       auto config = config_argument(a, "config");
       if (!config) co_return std::unexpected(config.error());
       co_return co_await save_config(c, std::move(*config));
     }},
    {"add_token", RunsOn::Task, nullptr,
     [](const CommandContext& c, CommandArgs a) -> async::Task<CommandResult> {
       auto label = a.text("label");
       if (!label) co_return std::unexpected(label.error());
       auto token = a.text("token");
       if (!token) co_return std::unexpected(token.error());
       co_return co_await add_token(c, std::move(*label), std::move(*token));
     }},
    {"update_token", RunsOn::Task, nullptr,
     [](const CommandContext& c, CommandArgs a) -> async::Task<CommandResult> {
       auto id = a.text("id");
       if (!id) co_return std::unexpected(id.error());
       // A nullopt label or enabled leaves that field of the token unchanged.
       auto label = a.optional_text("label");
       if (!label) co_return std::unexpected(label.error());
       auto enabled = a.optional_bool("enabled");
       if (!enabled) co_return std::unexpected(enabled.error());
       co_return co_await update_token(c, std::move(*id), std::move(*label), *enabled);
     }},
    {"remove_token", RunsOn::Task, nullptr,
     [](const CommandContext& c, CommandArgs a) -> async::Task<CommandResult> {
       auto id = a.text("id");
       if (!id) co_return std::unexpected(id.error());
       co_return co_await remove_token(c, std::move(*id));
     }},
    {"get_status", RunsOn::Task, nullptr, without_args<get_status>, get_status_now},
    {"get_printers", RunsOn::Blocking, get_printers, nullptr},
    {"test_print", RunsOn::Task, nullptr,
     [](const CommandContext& c, CommandArgs a) -> async::Task<CommandResult> {
       auto printer = a.text("printerName");
       if (!printer) co_return std::unexpected(printer.error());
       co_return co_await test_print(c, std::move(*printer));
     }},
    {"get_log", RunsOn::MainThread, get_log, nullptr},
    {"get_app_version", RunsOn::MainThread, get_app_version, nullptr},
    {"get_autostart_enabled", RunsOn::Task, nullptr, without_args<get_autostart_enabled>},
    {"check_for_update_manual", RunsOn::Task, nullptr, without_args<check_for_update_manual>},
    {"install_update", RunsOn::Task, nullptr, without_args<install_update>},
}};

// Only the Blocking path uses this guard; a MainThread body runs unguarded inside
// dispatch_command.
CommandResult run_guarded(const Command& command, const CommandContext& ctx) {
  try {
    return command.run_now(ctx);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// A linear search over the table; an unknown name gives nullptr.
const Command* find_command(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

bool dispatch_command(std::shared_ptr<const CommandContext> ctx, std::string_view name,
                      boost::json::value payload, std::function<void(CommandResult)> answer) {
  const Command* command = find_command(name);
  // An unknown name returns false without calling answer.
  if (command == nullptr) return false;
  if (command->runs_on == RunsOn::MainThread) {
    answer(command->run_now(*ctx));
    return true;
  }
  if (command->runs_on == RunsOn::Blocking) {
    // The bridge takes answers from any thread; the main thread goes back to its window.
    boost::asio::post(async::blocking_pool(),
                      [context = std::move(ctx), command, reply = std::move(answer)] {
                        reply(run_guarded(*command, *context));
                      });
    return true;
  }
  // Only get_status has a try_now, and a nullopt from it falls through to the spawned task.
  if (command->try_now) {
    if (auto answered = command->try_now(*ctx)) {
      answer(std::move(*answered));
      return true;
    }
  }
  // The coroutine lambda captures nothing and takes its state as parameters. The context, command,
  // payload and answer therefore live in the coroutine frame, not in the lambda temporary that is
  // destroyed once this statement ends.
  async::spawn([](std::shared_ptr<const CommandContext> context, const Command* cmd,
                  boost::json::value args,
                  std::function<void(CommandResult)> reply) -> async::Task<void> {
    CommandResult result;
    try {
      // The command name goes into CommandArgs so that argument errors can name the command.
      result = co_await cmd->run_task(*context, CommandArgs(cmd->name, std::move(args)));
    } catch (const std::exception& e) {
      // Any std::exception from reading the arguments or from the body becomes an error result, so
      // reply still runs once.
      result = std::unexpected(std::string(e.what()));
    }
    reply(std::move(result));
  }(std::move(ctx), command, std::move(payload), std::move(answer)));
  return true;
}

}  // namespace quorvane::app
