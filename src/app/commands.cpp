#include "app/commands.hpp"

#include "app/autostart_fix.hpp"
#include "app/status.hpp"
#include "core/file_logger.hpp"
#include "core/uuid.hpp"
#include "printing/discovery.hpp"
#include "printing/test_page.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <utility>

namespace quorvane::app {
namespace {

constexpr std::string_view kNull = "null";

// The kind of a JSON value, as the bridge's argument errors name it.
std::string_view kind_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::null: return "null";
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    default: return "number";
  }
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// The bridge's own wording for an argument that cannot be read.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

class Args {
 public:
  Args(std::string_view command, const boost::json::value& payload)
      : command_(command), object_(payload.if_object()) {}

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) {
      return std::unexpected(argument_error(command_, key, fmt::format("command {} missing required key {}", command_, key)));
    }
    if (!(*v)->is_string()) return std::unexpected(type_error(key, **v, "a string"));
    return std::string((*v)->get_string());
  }

  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return std::unexpected(type_error(key, **v, "a string"));
    return std::optional<std::string>(std::string((*v)->get_string()));
  }

  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_bool()) return std::unexpected(type_error(key, **v, "a boolean"));
    return std::optional<bool>((*v)->get_bool());
  }

  std::expected<core::AppConfig, std::string> config(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) {
      return std::unexpected(argument_error(command_, key, fmt::format("command {} missing required key {}", command_, key)));
    }
    auto parsed = core::AppConfig::from_json(**v);
    if (!parsed) return std::unexpected(argument_error(command_, key, parsed.error()));
    return parsed;
  }

 private:
  // nullptr: the member is missing.
  std::expected<const boost::json::value*, std::string> value(std::string_view key) const {
    if (object_ == nullptr) {
      return std::unexpected(argument_error(command_, key, "invalid type: the arguments are not a JSON object"));
    }
    return object_->if_contains(key);
  }

  std::string type_error(std::string_view key, const boost::json::value& found, std::string_view expected) const {
    return argument_error(command_, key,
                          fmt::format("invalid type: {}, expected {}", kind_of(found), expected));
  }

  std::string_view command_;
  const boost::json::object* object_;
};

async::Task<std::expected<void, std::string>> save_file(const CommandContext& ctx, const core::AppConfig& config) {
  const auto* store = &ctx.config_store;
  co_return co_await async::run_blocking([store, &config] { return core::AppConfig::save(*store, config); });
}

async::Task<void> restart(const CommandContext& ctx) {
  co_await net::restart_pollers(ctx.state.pollers, ctx.state.config, ctx.connect);
}

}  // namespace

async::Task<CommandResult> get_config(const CommandContext& ctx) {
  core::AppConfig copy;
  {
    auto config = co_await ctx.state.config->lock();
    copy = *config;
  }
  co_return copy.to_json();
}

async::Task<CommandResult> save_config(const CommandContext& ctx, core::AppConfig config) {
  if (auto saved = co_await save_file(ctx, config); !saved) co_return std::unexpected(saved.error());
  // The entry is a file too: its writes stay off the async workers like the config's.
  const bool auto_start = config.auto_start;
  const CommandContext* context = &ctx;
  auto switched = co_await async::run_blocking([context, auto_start]() -> std::expected<void, std::string> {
    if (!auto_start) return context->autostart->disable();
    if (auto enabled = context->autostart->enable(); !enabled) return enabled;
    fix_autostart_registry(*context->autostart, context->executable());
    return {};
  });
  if (!switched) co_return std::unexpected(switched.error());
  {
    auto current = co_await ctx.state.config->lock();
    *current = std::move(config);
  }
  co_return std::string(kNull);
}

async::Task<CommandResult> add_token(const CommandContext& ctx, std::string label, std::string token) {
  core::TokenEntry entry{core::new_uuid_v4(), std::move(label), std::move(token), true};
  {
    auto config = co_await ctx.state.config->lock();
    config->tokens.push_back(entry);
    if (auto saved = co_await save_file(ctx, *config); !saved) co_return std::unexpected(saved.error());
  }
  co_await restart(ctx);
  co_return entry.to_json();
}

async::Task<CommandResult> update_token(const CommandContext& ctx, std::string id,
                                        std::optional<std::string> label, std::optional<bool> enabled) {
  {
    auto config = co_await ctx.state.config->lock();
    auto it = std::find_if(config->tokens.begin(), config->tokens.end(),
                           [&](const core::TokenEntry& e) { return e.id == id; });
    if (it == config->tokens.end()) co_return std::unexpected(std::string("Token nicht gefunden"));
    if (label) it->label = std::move(*label);
    if (enabled) it->enabled = *enabled;
    if (auto saved = co_await save_file(ctx, *config); !saved) co_return std::unexpected(saved.error());
  }
  if (enabled) co_await restart(ctx);
  co_return std::string(kNull);
}

async::Task<CommandResult> remove_token(const CommandContext& ctx, std::string id) {
  {
    auto config = co_await ctx.state.config->lock();
    std::erase_if(config->tokens, [&](const core::TokenEntry& e) { return e.id == id; });
    if (auto saved = co_await save_file(ctx, *config); !saved) co_return std::unexpected(saved.error());
  }
  co_await restart(ctx);
  co_return std::string(kNull);
}

async::Task<CommandResult> connect(const CommandContext& ctx) {
  auto result = co_await net::connect_all(ctx.state.pollers, ctx.state.config, ctx.connect);
  if (!result) co_return std::unexpected(result.error());
  co_return json_text(*result);
}

async::Task<CommandResult> disconnect(const CommandContext& ctx) {
  co_await net::stop_all_pollers(ctx.state.pollers);
  co_return std::string(kNull);
}

async::Task<CommandResult> get_status(const CommandContext& ctx) {
  AppStatus status;
  {
    auto pollers = co_await ctx.state.pollers->lock();
    for (const auto& entry : *pollers) {
      const bool running = entry.poller.is_running();
      const auto completed = entry.poller.completed_count();
      const auto failed = entry.poller.failed_count();
      if (auto last = entry.poller.try_last_poll()) status.last_poll = std::move(last);
      status.connections.push_back({entry.token_id, entry.label, true, running, completed, failed});
      status.connected = true;
      status.polling = status.polling || running;
      status.jobs_completed += completed;
      status.jobs_failed += failed;
    }
  }
  co_return status.to_json();
}

async::Task<CommandResult> test_print(const CommandContext& ctx, std::string printer_name) {
  const auto* backends = &ctx.connect.backends;
  auto printed = co_await async::run_blocking(
      [backends, &printer_name] { return printing::print_test_page(*backends, printer_name); });
  if (!printed) co_return std::unexpected(printed.error().display());
  co_return json_text("Testseite gesendet");
}

async::Task<CommandResult> get_autostart_enabled(const CommandContext& ctx) {
  auto enabled = ctx.autostart->is_enabled();
  if (!enabled) co_return std::unexpected(enabled.error());
  co_return std::string(*enabled ? "true" : "false");
}

CommandResult get_printers(const CommandContext& ctx) {
  std::string out = "[";
  bool first = true;
  for (const auto& printer : printing::list_printers(ctx.connect.backends)) {
    if (!first) out += ',';
    first = false;
    out += printer.to_json();
  }
  out += ']';
  return out;
}

CommandResult get_log(const CommandContext& ctx) { return json_text(core::read_log_tail(ctx.config_store)); }

CommandResult get_app_version() { return json_text(kAppVersion); }

std::optional<async::Task<CommandResult>> run_command(const CommandContext& ctx, std::string_view name,
                                                      const boost::json::value& payload) {
  // Arguments are read before the task starts so that a failure never runs the body.
  auto fail = [](std::string text) -> async::Task<CommandResult> { co_return std::unexpected(std::move(text)); };
  Args args(name, payload);
  if (name == "connect") return connect(ctx);
  if (name == "disconnect") return disconnect(ctx);
  if (name == "get_config") return get_config(ctx);
  if (name == "get_status") return get_status(ctx);
  if (name == "get_autostart_enabled") return get_autostart_enabled(ctx);
  if (name == "save_config") {
    auto config = args.config("config");
    if (!config) return fail(config.error());
    return save_config(ctx, std::move(*config));
  }
  if (name == "add_token") {
    auto label = args.text("label");
    if (!label) return fail(label.error());
    auto token = args.text("token");
    if (!token) return fail(token.error());
    return add_token(ctx, std::move(*label), std::move(*token));
  }
  if (name == "update_token") {
    auto id = args.text("id");
    if (!id) return fail(id.error());
    auto label = args.optional_text("label");
    if (!label) return fail(label.error());
    auto enabled = args.optional_bool("enabled");
    if (!enabled) return fail(enabled.error());
    return update_token(ctx, std::move(*id), std::move(*label), *enabled);
  }
  if (name == "remove_token") {
    auto id = args.text("id");
    if (!id) return fail(id.error());
    return remove_token(ctx, std::move(*id));
  }
  if (name == "test_print") {
    auto printer = args.text("printerName");
    if (!printer) return fail(printer.error());
    return test_print(ctx, std::move(*printer));
  }
  return std::nullopt;
}

bool dispatch_command(std::shared_ptr<const CommandContext> ctx, std::string_view name, boost::json::value payload,
                      std::function<void(CommandResult)> answer) {
  if (name == "get_log") {
    answer(get_log(*ctx));
    return true;
  }
  if (name == "get_printers") {
    answer(get_printers(*ctx));
    return true;
  }
  if (name == "get_app_version") {
    answer(get_app_version());
    return true;
  }
  constexpr std::string_view kAsync[] = {"connect",    "disconnect",   "get_config",   "save_config",
                                         "add_token",  "update_token", "remove_token", "get_status",
                                         "test_print", "get_autostart_enabled"};
  if (std::find(std::begin(kAsync), std::end(kAsync), name) == std::end(kAsync)) return false;
  async::spawn([](std::shared_ptr<const CommandContext> context, std::string command, boost::json::value args,
                  std::function<void(CommandResult)> reply) -> async::Task<void> {
    CommandResult result;
    try {
      result = co_await std::move(*run_command(*context, command, args));
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    reply(std::move(result));
  }(std::move(ctx), std::string(name), std::move(payload), std::move(answer)));
  return true;
}

}  // namespace quorvane::app
