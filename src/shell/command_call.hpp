#pragma once
// One call of the page to a command, and the shell's wording for arguments it cannot read.

#include <atomic>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

// Ok: the command's result. Error: the text the page's call fails with.
using CommandAnswer = std::expected<boost::json::value, std::string>;

// The answer channel of one page call. It is answered exactly once, from any thread: the first
// resolve() or reject() wins and later ones are ignored. A call dropped without an answer is
// rejected with "Command {} was not answered", so no page promise is left pending.
class CommandCall {
 public:
  // The shell makes its calls from page messages; a test of a handler makes its own. sink is
  // called once, on the thread that answers (the shell's own sink posts to the main thread).
  static std::shared_ptr<CommandCall> create(std::string name, boost::json::value payload,
                                             std::string window_label,
                                             std::function<void(CommandAnswer)> sink);
  ~CommandCall();
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  std::string_view name() const { return name_; }
  // The argument object (any JSON value the page sent; an empty object when it sent none).
  const boost::json::value& payload() const { return payload_; }
  // The window whose page made the call.
  std::string_view window_label() const { return window_label_; }

  void resolve(boost::json::value result);
  void reject(std::string error_text);
  bool answered() const { return answered_.load(); }

 private:
  CommandCall(std::string name, boost::json::value payload, std::string window_label,
              std::function<void(CommandAnswer)> sink);
  void answer(CommandAnswer answer);

  std::string name_;
  boost::json::value payload_;
  std::string window_label_;
  std::function<void(CommandAnswer)> sink_;
  std::atomic<bool> answered_{false};
};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Reads the members of a call's argument object with the shell's argument errors. A member that
// is missing or null counts as not given; members nobody asks for are ignored. Owns the object,
// so a task that outlives the call can keep reading it.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, boost::json::value payload);

  const std::string& command() const { return command_; }

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::optional<bool>, std::string> optional_bool(
      std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_number(
      std::string_view key) const;
  // The member itself, for readers of their own (a whole record); error when it is not given.
  [[nodiscard]] std::expected<const boost::json::value*, std::string> required(
      std::string_view key) const;

 private:
  std::expected<const boost::json::value*, std::string> member(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, const boost::json::value& found,
                         std::string_view expected) const;

  std::string command_;
  boost::json::value payload_;
};

}  // namespace quorvane::shell
