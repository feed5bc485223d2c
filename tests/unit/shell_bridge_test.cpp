// The command bridge's pure parts: the permission check, the routing of page calls with the
// event facility's listen/unlisten, the answer channel and the shell's argument errors.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "core/semver.hpp"
#include "shell/acl.hpp"
#include "shell/app_context.hpp"
#include "shell/automation.hpp"
#include "shell/command_call.hpp"
#include "shell/page_calls.hpp"

namespace quorvane {
namespace {

namespace json = boost::json;

// Two sets, a default set that pulls in another set's default, and grants for two windows.
shell::PermissionData sample_permissions() {
  shell::PermissionData data;
  // make_permission_set takes a set name, its commands and the commands its default allows. The
  // third set is written out by hand: its references name the other two sets' defaults, so one
  // grant of core:default reaches both.
  data.sets = {shell::make_permission_set("core:event", {"listen", "unlisten", "emit", "emit_to"},
                                          {"listen", "unlisten", "emit", "emit_to"}),
               shell::make_permission_set("core:window", {"hide", "set_title"}, {"hide"}),
               {"core", {"core:event:default", "core:window:default"}, {}}};
  // Each capability pairs a label and its window names with permission identifiers of the form
  // set:identifier. "main" gets only listen and unlisten. "helper" gets the expanded core default,
  // minus hide.
  data.capabilities = {
      {"main", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}},
      {"helper", {"helper"}, {"core:default", "core:window:deny-hide"}},
  };
  return data;
}

// The cases check exact matching: a change of case ("Listen", "Main"), a trailing space, an
// unknown set or an unknown window is denied, never mapped to something close. For "helper", the
// grant core:default expands to core:event:default, which allows emit_to, and to
// core:window:default, which allows hide; the explicit core:window:deny-hide still wins over that.
// set_title is in no default, so it stays denied.
TEST(Permissions, OnlyTheGrantedCommandsOfAWindowAreAllowed) {
  const auto data = sample_permissions();
  struct Case {
    std::string_view window;
    std::string_view command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "core:event/listen", true},
      {"main", "core:event/unlisten", true},
      {"main", "core:event/emit", false},
      {"main", "core:event/emit_to", false},
      {"main", "core:window/hide", false},
      {"main", "core:event/Listen", false},
      {"main", "core:event/listen ", false},
      {"main", "core:nothing/listen", false},
      {"Main", "core:event/listen", false},
      {"other", "core:event/listen", false},
      // Defaults expand through other sets' defaults; a deny wins over them.
      {"helper", "core:event/emit_to", true},
      {"helper", "core:window/hide", false},
      {"helper", "core:window/set_title", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.command));
    // parse_shell_command accepts only names with a set part and a slash, so every case parses. A
    // bare name such as get_status yields no value, and that is how a program command is told
    // apart from a shell command.
    const auto name = shell::parse_shell_command(c.command);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(shell::is_allowed(data, c.window, *name), c.allowed);
  }
  EXPECT_FALSE(shell::parse_shell_command("get_status").has_value());
}

// Two commands give four permissions, an allow then a deny for each in input order, so index 2 and
// 3 belong to emit_to. The identifier turns the underscore into a hyphen, while the command keeps
// it. The default set lists only the allow identifiers of the default commands.
TEST(Permissions, EveryCommandOfASetHasOneAllowAndOneDeny) {
  const auto set = shell::make_permission_set("core:event", {"listen", "emit_to"}, {"listen"});
  ASSERT_EQ(set.permissions.size(), 4u);
  EXPECT_EQ(set.permissions[2].identifier, "allow-emit-to");
  EXPECT_EQ(set.permissions[2].command, "emit_to");
  EXPECT_EQ(set.permissions[3].identifier, "deny-emit-to");
  EXPECT_FALSE(set.permissions[3].allow);
  EXPECT_EQ(set.default_set, std::vector<std::string>{"allow-listen"});
}

struct Routed {
  std::optional<shell::CommandAnswer> answer;
};

// answer_shell_call gives no value for a program command, so the page call passes through.
// Otherwise it gives either a JSON answer or an error text. listen answers with the handler id,
// and 8.0 is accepted as the integer 8. unlisten answers null. An unknown set such as notification
// is refused by the ACL, not reported as missing. A null key reads like a missing one. A
// non-object payload is reported against the first key read, `event`.
TEST(PageCalls, ShellCommandsAreCheckedAndProgramCommandsPassThrough) {
  const auto data = sample_permissions();
  shell::EventListeners listeners;
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::optional<std::string_view> answer;  // nullopt: a program command; "!" prefix: an error
  };
  const Case cases[] = {
      {"get_status", "{}", std::nullopt},
      {"x", "{}", std::nullopt},
      {"core:event/listen", R"({"event":"update-available","handler":7})", "7"},
      {"core:event/listen", R"({"event":"update-progress","handler":8.0})", "8"},
      {"core:event/unlisten", R"({"event":"update-progress","handler":8})", "null"},
      {"core:event/emit", R"({"event":"update-available"})",
       "!Command core:event/emit not allowed by ACL"},
      {"core:window/hide", "{}", "!Command core:window/hide not allowed by ACL"},
      {"notification/notify", "{}", "!Command notification/notify not allowed by ACL"},
      {"core:event/listen", R"({"handler":1})",
       "!invalid args `event` for command `core:event/listen`: command core:event/listen missing "
       "required key event"},
      {"core:event/listen", R"({"event":null,"handler":1})",
       "!invalid args `event` for command `core:event/listen`: command core:event/listen missing "
       "required key event"},
      {"core:event/listen", R"({"event":3,"handler":1})",
       "!invalid args `event` for command `core:event/listen`: invalid type: number, expected a "
       "string"},
      {"core:event/listen", R"({"event":"a b","handler":1})",
       "!invalid args `event` for command `core:event/listen`: Event name must include only "
       "alphanumeric "
       "characters, `-`, `/`, `:` and `_`."},
      {"core:event/listen", R"({"event":"e","handler":-1})",
       "!invalid args `handler` for command `core:event/listen`: invalid type: number, expected an "
       "unsigned integer"},
      {"core:event/listen", R"({"event":"e","handler":1.5})",
       "!invalid args `handler` for command `core:event/listen`: invalid type: number, expected an "
       "unsigned integer"},
      {"core:event/unlisten", "[1]",
       "!invalid args `event` for command `core:event/unlisten`: invalid type: the arguments are "
       "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.payload));
    // All cases share one listeners object, so registrations from earlier cases are still there
    // when unlisten runs later in the list.
    auto answer = shell::answer_shell_call(data, "main", c.name, json::parse(c.payload), listeners);
    if (!c.answer) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    // A leading '!' marks an expected error. substr(1) drops the '!' so that only the shell's own
    // message is compared.
    if (c.answer->starts_with('!')) {
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error(), c.answer->substr(1));
    } else {
      ASSERT_TRUE(answer->has_value()) << answer->error();
      EXPECT_EQ(json::serialize(**answer), *c.answer);
    }
  }
  // Only handler 7 is left. Handler 8 was registered from 8.0 and then removed by an unlisten that
  // named it as the integer 8, so both forms reach the same entry.
  EXPECT_EQ(listeners.handlers("update-available"), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(listeners.handlers("update-progress").empty());
}

// Adding allow-set-title to capabilities[0], the "main" window, gets the call past the ACL. The
// shell has no handler for set_title, so the error is "not found" and not the ACL refusal.
TEST(PageCalls, AGrantedCommandTheShellLacksIsNotFound) {
  auto data = sample_permissions();
  data.capabilities[0].permissions.push_back("core:window:allow-set-title");
  shell::EventListeners listeners;
  auto answer =
      shell::answer_shell_call(data, "main", "core:window/set_title", json::object(), listeners);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "Command core:window/set_title not found");
}

// The payload goes into the script as serialized JSON data, so the `</script>` text and the
// escaped quotes stay inside a JSON string. The call runs only when window.__QUORVANE__ exists,
// and the handler ids {3,9} are the first argument.
TEST(PageCalls, EventDeliveryCarriesThePayloadAsData) {
  const std::string script = shell::event_delivery_script(
      {3, 9}, "update-available", json::parse(R"({"notes":"</script><b>\"x\"</b>"})"));
  EXPECT_EQ(script,
            R"(window.__QUORVANE__&&window.__QUORVANE__.__deliver([3,9],"update-available",)"
            R"({"notes":"</script><b>\"x\"</b>"});)");
}

// Collects answers that may come from any thread. The sink captures this, so the Answers object
// must outlive every call holding the sink. all() returns a copy taken under the lock.
class Answers {
 public:
  std::function<void(shell::CommandAnswer)> sink() {
    return [this](shell::CommandAnswer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    };
  }
  std::vector<shell::CommandAnswer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::vector<shell::CommandAnswer> answers_;
};

// Eight threads spin on go so that they start together; even ones resolve and odd ones reject. The
// inner scope drops the call before the count is read, so the single answer also covers anything
// sent when an answered call is dropped.
TEST(CommandCall, TheFirstAnswerWinsFromAnyThread) {
  Answers answers;
  {
    auto call = shell::CommandCall::create("get_status", json::object(), "main", answers.sink());
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (i % 2 == 0) {
          call->resolve(json::value(i));
        } else {
          call->reject("late");
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(call->answered());
  }
  EXPECT_EQ(answers.all().size(), 1u);
}

TEST(CommandCall, ACallDroppedWithoutAnswerIsRejected) {
  Answers answers;
  // The returned handle is discarded, so the call is dropped at once. The sink then gets exactly
  // one rejection that names the command.
  shell::CommandCall::create("connect", json::object(), "main", answers.sink());
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_FALSE(all[0].has_value());
  EXPECT_EQ(all[0].error(), "Command connect was not answered");
}

// Every error has the form "invalid args `key` for command `name`: detail", and the detail gives
// the JSON type found and the type expected. For the optional readers, null reads like an absent
// key. text() returns non-ASCII text unchanged.
TEST(CommandArgs, ReadsMembersWithTheShellsArgumentErrors) {
  const auto payload = json::parse(R"({"label":"Büro","enabled":null,"token":5,"flag":true})");
  const shell::CommandArgs args("update_token", payload);
  EXPECT_EQ(args.text("label").value(), "Büro");
  EXPECT_EQ(args.optional_bool("enabled").value(), std::nullopt);
  EXPECT_EQ(args.optional_bool("flag").value(), true);
  EXPECT_EQ(args.optional_text("missing").value(), std::nullopt);
  EXPECT_EQ(
      args.text("id").error(),
      "invalid args `id` for command `update_token`: command update_token missing required key id");
  EXPECT_EQ(
      args.text("token").error(),
      "invalid args `token` for command `update_token`: invalid type: number, expected a string");
  EXPECT_EQ(
      args.optional_bool("label").error(),
      "invalid args `label` for command `update_token`: invalid type: string, expected a boolean");
}

// Exactly three numeric parts are required, with no leading zeros in them or in a numeric
// prerelease part, and no empty part after '-'. The prerelease and build texts come back as
// separate fields.
TEST(SemVer, ParsesTheVersionForms) {
  EXPECT_EQ(core::SemVer::parse("1.0.2").value(), (core::SemVer{1, 0, 2, "", ""}));
  EXPECT_EQ(core::SemVer::parse("10.20.30-rc.1+build.5").value(),
            (core::SemVer{10, 20, 30, "rc.1", "build.5"}));
  for (const char* bad :
       {"", "1", "1.0", "1.0.2.3", "01.0.2", "1.0.x", "1.0.2-", "1.0.2-01", "1..2", "-1.0.2"}) {
    EXPECT_FALSE(core::SemVer::parse(bad).has_value()) << bad;
  }
}

// The shell library on its own (as the release program links it) never lets WebDriver in.
TEST(Automation, OnlyTheTestBuildAllowsIt) { EXPECT_FALSE(shell::detail::automation_allowed()); }

}  // namespace
}  // namespace quorvane
