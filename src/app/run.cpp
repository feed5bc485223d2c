/*
 * Builds the whole application and runs it. It loads the configuration and start flags, creates
 * the job journal and the command context, and spawns the report of jobs left by an earlier run.
 * It then registers the shared state with the shell builder and builds the application context on
 * the context thread. The updater's endpoints and key are read from that context before the
 * application is built. The update environment's emit and exit hooks need the application's
 * handle, so they are set after the build and before the event loop runs.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/connect.hpp"
#include "app/context_thread.hpp"
#include "app/job_journal.hpp"
#include "app/setup.hpp"
#include "app/system_parts.hpp"
#include "app/updates.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/start_flags.hpp"
#include "manifest/manifest.hpp"
#include "platform/memory.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"
#include "shell/notifications.hpp"
#include "update/updater.hpp"

namespace quorvane::app {
namespace {

// The program users start. The desktop program runs in the process that the background program
// beside it handed over; the autostart entry and an update must name the one users start.
std::expected<std::filesystem::path, std::string> started_program() {
  // For example, when the running program is quorvane-desktop and a regular file named quorvane
  // sits in the same folder, that path is returned; otherwise the program's own path is.
  auto self = platform::executable_path();
  // An error from executable_path passes through unchanged.
  if (!self || self->filename() != "quorvane-desktop") return self;
  std::filesystem::path starter = self->parent_path() / "quorvane";
  std::error_code ec;
  // The error_code overload makes a filesystem error count as no starter file, so nothing is
  // thrown.
  if (!std::filesystem::is_regular_file(starter, ec)) return self;
  return starter;
}

bool handle_call(shell::AppHandle& app, std::shared_ptr<shell::CommandCall> call) {
  // The call is captured by shared pointer in the callback, so it stays alive until the command
  // answers; a success resolves it and an error rejects it.
  return dispatch_command(app.state<CommandContext>(), call->name(), call->payload(),
                          [call](CommandResult result) {
                            if (result) {
                              call->resolve(std::move(*result));
                            } else {
                              call->reject(std::move(result.error()));
                            }
                          });
}

}  // namespace

void run(int argc, char** argv, const std::filesystem::path& data_folder,
         std::shared_ptr<shell::InstanceName> instance_name) {
  const core::ConfigStore store{data_folder, make_secret_store()};
  core::ConfigSource source = core::ConfigSource::Missing;
  core::AppConfig config = core::AppConfig::load(store, &source);
  core::StartFlags flags =
      core::start_flags(config, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  // Tells later steps whether the configuration came from its file rather than from defaults.
  flags.config_read = source == core::ConfigSource::File;
  core::log::debug(core::log::target::kLib,
                   "Startflags: auto_start={}, started_by_autostart={}, has_enabled_token={}",
                   flags.auto_start, flags.started_by_autostart, flags.has_enabled_token);

  const auto program = started_program();
  // When the program path is unknown, the autostart entry names the bare program name.
  auto autostart = make_autostart(program.value_or("quorvane"));
  auto notifications = std::make_shared<shell::Notifications>(std::string(manifest::kProductName));
  // Filled in once the shell is built (events and exit need its handle), before any task runs.
  auto updates = std::make_shared<UpdateEnv>();
  updates->notify = [notifications](std::string_view title, std::string_view body) {
    notifications->show_async(title, body);
  };
  // Only the user's arguments are kept; argv[0] is skipped.
  for (int i = 1; i < argc; ++i) updates->program_args.emplace_back(argv[i]);
  // The executable stays unset when the program path could not be found.
  if (program) updates->executable = *program;
  updates->log_folder = data_folder;
  UpdateCommands update_commands{[updates] { return check_for_update_manual(updates); },
                                 [updates] { return install_update(updates); }};

  // Print jobs hold documents and page images of many megabytes for a moment each.
  platform::limit_heap_retention();
  ConnectEnv connect_env{make_printing_backends(), {}, {}};
  // A stored token that its key could not unlock at load is tried again at each connect.
  connect_env.protector = store.protector;
  // Reading the file the earlier run left happens in the constructor, before any ledger or the
  // left-job report can use the journal.
  auto journal = std::make_shared<JobJournal>(data_folder / kJobJournalFile);
  connect_env.journal = journal;
  connect_env.recent_jobs = network::RecentJobs::open(data_folder / "recent_jobs");
  auto commands = std::make_shared<CommandContext>(CommandContext{
      AppState(std::move(config)), store, autostart, [] { return started_program(); },
      std::move(connect_env), std::move(update_commands)});
  // What an earlier run acknowledged and could not tell any more.
  async::spawn(report_left_jobs(journal, commands->state.config, commands->connect.http));

  shell::Builder builder(data_folder / "webview");
  builder.manage(notifications)
      .manage(std::make_shared<TrayHolder>())
      .manage(std::make_shared<ExitGate>())
      .manage(commands)
      .manage(std::move(instance_name));
  // The update checker and the automatic connect are handed to setup_app as callbacks rather than
  // started here; both take their state from values captured here or managed above.
  const BackgroundStarts starts{
      [updates](shell::AppHandle&) { async::spawn(run_update_checker(updates)); },
      [](shell::AppHandle& app) {
        const auto ctx = app.state<CommandContext>();
        async::spawn(auto_connect(ctx->state.pollers, ctx->state.config, ctx->connect));
      }};
  builder.setup([flags, starts](shell::AppHandle& app) { return setup_app(app, flags, starts); })
      .invoke_handler(handle_call);

  auto context = run_on_context_thread([assets = manifest::embedded_assets()]() mutable {
    return manifest::build_application_context(std::move(assets));
  });
  // A context that cannot be built goes to exit_on_context_thread_error.
  if (!context) exit_on_context_thread_error(context.error());

  update::UpdaterSettings updater_settings;
  // Without an updater facility, or without its endpoints or pubkey keys, the settings keep their
  // defaults.
  if (const auto* settings = context->facilities.if_contains("updater")) {
    if (const auto* endpoints = settings->as_object().if_contains("endpoints")) {
      for (const auto& url : endpoints->as_array()) {
        updater_settings.endpoints.emplace_back(url.as_string());
      }
    }
    if (const auto* key = settings->as_object().if_contains("pubkey")) {
      updater_settings.pubkey = std::string(key->as_string());
    }
  }
  update::UpdaterOptions updater_options;
  updater_options.temp_folder = [] { return platform::private_temp_folder(); };
  if (const auto anchor = manifest::update_trust_anchor()) {
    updater_options.extra_trust_anchor_pem = std::string(*anchor);
  }
  // Each call creates a new Updater from copies of the settings and options taken at this point.
  updates->obtain_updater = [updater_settings, updater_options] {
    return update::Updater::create(updater_settings, updater_options);
  };

  auto application = builder.build(std::move(*context));
  if (!application) {
    std::fprintf(stderr, "Fehler beim Starten von Quorvane: %s\n", application.error().c_str());
    // The message is flushed by hand because _Exit ends the process at once, without the usual
    // exit handlers.
    std::fflush(stderr);
    std::_Exit(101);
  }
  const shell::AppHandle handle = application->handle();
  updates->emit = [handle](std::string_view event, boost::json::value payload) {
    handle.emit(event, std::move(payload));
  };
  updates->exit_process = [handle](int code) { handle.request_exit(code); };
  // The event loop runs here; on_run_event handles its events.
  application->run(on_run_event);
}

}  // namespace quorvane::app
