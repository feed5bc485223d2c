#pragma once
// The bodies of the web UI's commands, as plain functions on the shared state, and the
// dispatcher that the command bridge hands every call to. Results are compact JSON texts; a
// command's own error is a text that the bridge answers as a JSON string.
//
// Thread: the three synchronous commands (get_log, get_printers, get_app_version) run on the
// caller's thread; every other command is a task on the async runtime. No command holds a
// state mutex across a network request or a print call.

#include "app/app_state.hpp"
#include "async/runtime.hpp"
#include "core/config.hpp"
#include "core/version.hpp"
#include "network/connect.hpp"
#include "platform/autostart.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::app {

struct CommandContext {
  AppState state;
  core::ConfigStore config_store;
  std::shared_ptr<platform::XdgAutostart> autostart;
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  net::ConnectEnv connect;
};

// Ok: the result's compact JSON text ("null" for none). Error: the command's error text.
using CommandResult = std::expected<std::string, std::string>;

using core::kAppVersion;

async::Task<CommandResult> get_config(const CommandContext& ctx);
async::Task<CommandResult> save_config(const CommandContext& ctx, core::AppConfig config);
async::Task<CommandResult> add_token(const CommandContext& ctx, std::string label,
                                     std::string token);
async::Task<CommandResult> update_token(const CommandContext& ctx, std::string id,
                                        std::optional<std::string> label,
                                        std::optional<bool> enabled);
async::Task<CommandResult> remove_token(const CommandContext& ctx, std::string id);

async::Task<CommandResult> connect(const CommandContext& ctx);
async::Task<CommandResult> disconnect(const CommandContext& ctx);
async::Task<CommandResult> get_status(const CommandContext& ctx);
async::Task<CommandResult> test_print(const CommandContext& ctx, std::string printer_name);
async::Task<CommandResult> get_autostart_enabled(const CommandContext& ctx);

CommandResult get_printers(const CommandContext& ctx);
CommandResult get_log(const CommandContext& ctx);
CommandResult get_app_version();

// Runs one command by name with its argument object: reads the arguments in the order the
// command names them (the first missing or mistyped one answers with the argument error and the
// body does not run), then the body. Unknown names give nullopt.
std::optional<async::Task<CommandResult>> run_command(const CommandContext& ctx,
                                                      std::string_view name,
                                                      const boost::json::value& payload);

// The dispatcher: false for a name it does not know (the call stays unanswered). Synchronous
// commands answer before it returns; the others answer from their task, exactly once.
bool dispatch_command(std::shared_ptr<const CommandContext> ctx, std::string_view name,
                      boost::json::value payload, std::function<void(CommandResult)> answer);

}  // namespace quorvane::app
