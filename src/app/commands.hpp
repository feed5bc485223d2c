#pragma once
// The web UI's commands: one table holding each command's name, where it runs, how its
// arguments are read and its body. The dispatcher, the bridge and the page's list of commands
// all derive from that table.
//
// Thread: main-thread commands run on the caller's thread (the shell's main thread); every
// other command is a task on the async runtime. No command holds a state mutex across a
// network request or a print call.

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "async/runtime.hpp"
#include "core/config.hpp"
#include "platform/autostart.hpp"
#include "shell/command_call.hpp"

namespace quorvane::app {

// What the update commands need of the rest of the program; empty until the updater is
// registered, and then the commands answer with their updater's result.
struct UpdateCommands {
  std::function<async::Task<std::expected<boost::json::value, std::string>>()> check_manual;
  std::function<async::Task<std::expected<boost::json::value, std::string>>()> install;
};

struct CommandContext {
  AppState state;
  core::ConfigStore config_store;
  std::shared_ptr<platform::Autostart> autostart;
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  ConnectEnv connect;
  UpdateCommands updates;
};

// Ok: the result (null for none). Error: the command's error text.
using CommandResult = std::expected<boost::json::value, std::string>;

// MainThread: the body runs inside the dispatcher, on the main thread. Blocking: the same kind
// of body, run on the blocking pool because it waits on another process (cupsd); it answers
// from there. Task: a coroutine on the async runtime.
enum class RunsOn { MainThread, Blocking, Task };

struct Command {
  std::string_view name;
  RunsOn runs_on;
  // MainThread and Blocking: answered when run_now returns, arguments unused. Task: reads the
  // arguments in the order the command names them (the first that fails is the answer and the
  // body does not run), then runs the body.
  CommandResult (*run_now)(const CommandContext&);
  async::Task<CommandResult> (*run_task)(const CommandContext&, shell::CommandArgs);
  // A Task command without arguments may answer on the calling thread when it can do so without
  // waiting; nullopt sends it on as a task.
  std::optional<CommandResult> (*try_now)(const CommandContext&) = nullptr;
};

std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// The dispatcher: false for a name it does not know (the call stays unanswered). Main-thread
// commands answer before it returns; the others answer exactly once, from the blocking pool or
// from their task.
bool dispatch_command(std::shared_ptr<const CommandContext> ctx, std::string_view name,
                      boost::json::value payload, std::function<void(CommandResult)> answer);

}  // namespace quorvane::app
