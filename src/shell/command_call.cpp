/*
 * Implements a once-only answer channel for a page's command call and a reader that checks
 * argument members with uniform error text. CommandCall hands its answer to the sink at most once,
 * guarded by an atomic flag, and rejects from its destructor if nobody answered. CommandArgs sends
 * every typed reader through member, which first demands an object payload and folds missing and
 * null members into nullptr. required then turns nullptr into the missing-key error.
 */
#include "shell/command_call.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "core/json_reader.hpp"

namespace quorvane::shell {
namespace {

// The kind of a JSON value, as the argument errors name it.
std::string kind_of(const boost::json::value& v) {
  return core::json_reader::describe(v, core::json_reader::Found::Kind);
}

}  // namespace

std::shared_ptr<CommandCall> CommandCall::create(std::string name, boost::json::value payload,
                                                 std::string window_label,
                                                 std::function<void(CommandAnswer)> sink) {
  // Built with new because the constructor is private, where make_shared cannot reach. The
  // shared_ptr lets handlers and tasks keep the call alive until one of them answers.
  return std::shared_ptr<CommandCall>(new CommandCall(std::move(name), std::move(payload),
                                                      std::move(window_label), std::move(sink)));
}

CommandCall::CommandCall(std::string name, boost::json::value payload, std::string window_label,
                         std::function<void(CommandAnswer)> sink)
    : name_(std::move(name)),
      payload_(std::move(payload)),
      window_label_(std::move(window_label)),
      sink_(std::move(sink)) {}

CommandCall::~CommandCall() {
  // If the last owner goes away without an answer, the call is rejected here, so the sink still
  // runs once.
  if (!answered_.load()) answer(std::unexpected(fmt::format("Command {} was not answered", name_)));
}

void CommandCall::resolve(boost::json::value result) { answer(std::move(result)); }

void CommandCall::reject(std::string error_text) { answer(std::unexpected(std::move(error_text))); }

void CommandCall::answer(CommandAnswer answer) {
  // exchange lets the first answer win even when threads race; every later answer returns here.
  if (answered_.exchange(true)) return;
  // The sink is moved out before it runs, so it is destroyed after this single call and cannot run
  // again.
  if (sink_) std::exchange(sink_, nullptr)(std::move(answer));
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

CommandArgs::CommandArgs(std::string_view command, boost::json::value payload)
    : command_(command), payload_(std::move(payload)) {}

std::expected<const boost::json::value*, std::string> CommandArgs::member(
    std::string_view key) const {
  const boost::json::object* object = payload_.if_object();
  if (object == nullptr) {
    return std::unexpected(
        argument_error(command_, key, "invalid type: the arguments are not a JSON object"));
  }
  const boost::json::value* v = object->if_contains(key);
  // A missing member and a JSON null both come back as nullptr, so both read as not given. Only a
  // non-object payload is an error here.
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

std::string CommandArgs::missing(std::string_view key) const {
  // For command "open" and key "path" this reads "invalid args `path` for command `open`: command
  // open missing required key path".
  return argument_error(command_, key,
                        fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandArgs::wrong_type(std::string_view key, const boost::json::value& found,
                                    std::string_view expected) const {
  return argument_error(command_, key,
                        fmt::format("invalid type: {}, expected {}", kind_of(found), expected));
}

std::expected<const boost::json::value*, std::string> CommandArgs::required(
    std::string_view key) const {
  auto v = member(key);
  if (!v) return v;
  // A member that was not given becomes the missing-key error; a payload error passes through
  // unchanged.
  if (*v == nullptr) return std::unexpected(missing(key));
  return v;
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, **v, "a string"));
  return std::string((*v)->get_string());
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  // A member that was not given is a success holding no string, whereas text fails in that case.
  if (*v == nullptr) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, **v, "a string"));
  return std::optional<std::string>(std::string((*v)->get_string()));
}

std::expected<std::optional<bool>, std::string> CommandArgs::optional_bool(
    std::string_view key) const {
  auto v = member(key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::optional<bool>();
  if (!(*v)->is_bool()) return std::unexpected(wrong_type(key, **v, "a boolean"));
  return std::optional<bool>((*v)->get_bool());
}

std::expected<std::uint64_t, std::string> CommandArgs::unsigned_number(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const boost::json::value& n = **v;
  if (n.is_uint64()) return n.get_uint64();
  // A negative int64 falls through to the type error.
  if (n.is_int64() && n.get_int64() >= 0) return static_cast<std::uint64_t>(n.get_int64());
  if (n.is_double()) {
    const double d = n.get_double();
    // Page numbers arrive as doubles; only whole, exactly representable ones are ids.
    if (d >= 0 && d <= 9007199254740991.0 &&
        d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::unexpected(wrong_type(key, n, "an unsigned integer"));
}

}  // namespace quorvane::shell
