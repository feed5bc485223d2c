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
#include "app/setup.hpp"
#include "app/system_parts.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/start_flags.hpp"
#include "manifest/manifest.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"
#include "shell/notifications.hpp"

namespace quorvane::app {
namespace {

bool handle_call(shell::AppHandle& app, std::shared_ptr<shell::CommandCall> call) {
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

void run(int argc, char** argv, const std::filesystem::path& data_folder) {
  const core::ConfigStore store{data_folder, make_secret_store()};
  core::AppConfig config = core::AppConfig::load(store);
  const core::StartFlags flags =
      core::start_flags(config, std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  log::debug(log::target::kLib,
             "Startflags: auto_start={}, started_by_autostart={}, has_enabled_token={}",
             flags.auto_start, flags.started_by_autostart, flags.has_enabled_token);

  const auto program = platform::executable_path();
  auto autostart = make_autostart(program.value_or("quorvane"));
  auto commands = std::make_shared<CommandContext>(CommandContext{
      AppState(std::move(config)), store, autostart, [] { return platform::executable_path(); },
      ConnectEnv{make_printing_backends(), {}, {}}, {}});

  shell::Builder builder;
  builder.manage(std::make_shared<shell::Notifications>(std::string(manifest::kProductName)))
      .manage(autostart)
      .manage(std::make_shared<TrayHolder>())
      .manage(commands);
  const BackgroundStarts starts{
      {},
      [](shell::AppHandle& app) {
        if (auto ctx = app.state<CommandContext>()) {
          async::spawn(auto_connect(ctx->state.pollers, ctx->state.config, ctx->connect));
        }
      }};
  builder.setup([flags, starts](shell::AppHandle& app) { return setup_app(app, flags, starts); })
      .invoke_handler(handle_call);

  auto context = run_on_context_thread([assets = manifest::embedded_assets()]() mutable {
    return manifest::build_application_context(std::move(assets));
  });
  if (!context) exit_on_context_thread_error(context.error());

  auto application = builder.build(std::move(*context));
  if (!application) {
    std::fprintf(stderr, "Fehler beim Starten von Quorvane: %s\n", application.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  application->run(on_run_event);
}

}  // namespace quorvane::app
