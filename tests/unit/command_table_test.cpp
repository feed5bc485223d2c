// The page keeps its own list of the program's commands and of the argument keys it sends with
// each; it must name exactly the commands of the table, in the table's order, and the keys each
// command reads, or a call would fail only when a user clicks.

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "platform/secret_store.hpp"
#include "support/recording_device_context.hpp"
#include "support/recording_spooler.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct PageCommand {
  std::string name;
  std::vector<std::string> keys;
};

// COMMANDS of ui/app.js: each name with the keys its list gives, in order.
std::vector<PageCommand> page_commands() {
  std::ifstream in(QUORVANE_UI_DIR "/app.js");
  std::stringstream text;
  text << in.rdbuf();
  const std::string script = text.str();
  const auto begin = script.find("export const COMMANDS = Object.freeze({");
  const auto end = script.find("});", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string block = script.substr(begin, end - begin);
  std::vector<PageCommand> commands;
  const std::regex entry(R"(\n\s*([a-z_]+):\s*\[([^\]]*)\])");
  const std::regex key(R"('([^']*)')");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), entry);
       it != std::sregex_iterator(); ++it) {
    PageCommand command{(*it)[1].str(), {}};
    const std::string list = (*it)[2].str();
    for (auto k = std::sregex_iterator(list.begin(), list.end(), key); k != std::sregex_iterator();
         ++k) {
      command.keys.push_back((*k)[1].str());
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

TEST(CommandTable, PageListsTheTableInOrderAndEveryNameOnce) {
  std::vector<std::string> table;
  for (const auto& command : app::command_table()) table.emplace_back(command.name);
  ASSERT_EQ(table.size(), 15u);
  std::vector<std::string> page;
  for (const auto& command : page_commands()) page.push_back(command.name);
  EXPECT_EQ(page, table);
  for (const auto& name : table) EXPECT_EQ(app::find_command(name)->name, name);
  EXPECT_EQ(app::find_command("get_status "), nullptr);
  EXPECT_EQ(app::find_command("Get_Status"), nullptr);
}

// The printer listing waits on cupsd, which may hang: it must not hold the window.
TEST(CommandTable, OnlyTheLogAndVersionRunOnTheMainThreadThePrintersOnTheBlockingPool) {
  std::vector<std::string> main_thread;
  std::vector<std::string> blocking;
  for (const auto& command : app::command_table()) {
    if (command.runs_on == app::RunsOn::MainThread) main_thread.emplace_back(command.name);
    if (command.runs_on == app::RunsOn::Blocking) blocking.emplace_back(command.name);
    EXPECT_EQ(command.run_now != nullptr, command.runs_on != app::RunsOn::Task) << command.name;
    EXPECT_EQ(command.run_task != nullptr, command.runs_on == app::RunsOn::Task) << command.name;
  }
  EXPECT_EQ(main_thread, (std::vector<std::string>{"get_log", "get_app_version"}));
  EXPECT_EQ(blocking, std::vector<std::string>{"get_printers"});
}

// The commands run for real, on a small context: the configuration and the autostart entry in a
// scratch folder, a recording spooler, and a server on a closed loopback port.
class CommandArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    core::AppConfig config;
    config.server_url = "http://127.0.0.1:9";
    platform::SecretStoreOptions secrets;
    secrets.key_file = root_ / "config" / "key";
    secrets.use_secret_service = false;
    printing::Backends backends;
    backends.spooler = std::make_shared<testing::RecordingSpooler>();
    backends.device_contexts = std::make_shared<testing::RecordingDeviceContextFactory>();
    backends.temp_folder = root_ / "temp";
    backends.temp_file_removal_delay = 0ms;
    app::ConnectEnv connect;
    connect.backends = std::move(backends);
    ctx_ = std::make_shared<app::CommandContext>(app::CommandContext{
        app::AppState(std::move(config)),
        core::ConfigStore{root_ / "data", std::make_shared<platform::SecretStore>(secrets)},
        std::make_shared<platform::XdgAutostart>(root_ / "autostart", "Quorvane",
                                                 "/opt/quorvane/quorvane",
                                                 std::vector<std::string>{"--autostart"}),
        [] { return std::expected<std::filesystem::path, std::string>("/opt/quorvane/quorvane"); },
        std::move(connect),
        {}});
  }

  // add_token starts a poller, which keeps trying the closed port.
  void TearDown() override { async::block_on(app::stop_all_pollers(ctx_->state.pollers)); }

  // The key whose argument the command refused, as the bridge answers the call; nullopt when
  // it took its arguments (and ran).
  std::optional<std::string> refused_key(const std::string& name, const json::object& args) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = promise->get_future();
    if (!app::dispatch_command(ctx_, name, args, [promise](app::CommandResult r) {
          promise->set_value(std::move(r));
        })) {
      ADD_FAILURE() << name << " is not dispatched";
      return std::nullopt;
    }
    if (answer.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return std::nullopt;
    }
    const app::CommandResult result = answer.get();
    static const std::regex kRefused("^invalid args `([^`]*)` for command `");
    std::smatch match;
    if (result || !std::regex_search(result.error(), match, kRefused)) return std::nullopt;
    return match[1].str();
  }

  testing::ScratchFolder root_{"quorvane-command-args"};
  std::shared_ptr<app::CommandContext> ctx_;
};

// Each key the page sends is first given in a form no reader takes (an array): the command
// refuses the first key it reads. That key must be the page's next one; it is then given values
// of each form until one is taken. Once no argument is refused the command has read all it
// reads, and every key of the page must have been among them.
TEST_F(CommandArguments, EachCommandReadsExactlyTheKeysThePageSendsInItsOrder) {
  const std::vector<json::value> forms = {
      json::value("Lager"), json::value(true),
      json::parse(R"({"server_url":"http://127.0.0.1:9","tokens":[],"auto_start":false,)"
                  R"("minimize_to_tray":true})")};
  const auto page = page_commands();
  ASSERT_FALSE(page.empty()) << "no COMMANDS in app.js";
  for (const auto& [name, keys] : page) {
    SCOPED_TRACE(name);
    json::object args;
    for (const auto& key : keys) args[key] = json::array();
    std::size_t next = 0;   // the first key the command has not taken yet
    std::size_t tried = 0;  // the forms given to keys[next] so far
    auto refused = refused_key(name, args);
    while (refused) {
      if (tried > 0 && *refused != keys[next]) {
        ++next;  // keys[next] took the form last given
        tried = 0;
        continue;
      }
      if (next == keys.size()) {
        ADD_FAILURE() << name << " reads `" << *refused << "`, which the page does not send";
        break;
      }
      if (*refused != keys[next]) {
        ADD_FAILURE() << name << " reads `" << *refused << "` where the page sends `" << keys[next]
                      << "`";
        break;
      }
      if (tried == forms.size()) {
        ADD_FAILURE() << name << " takes no value of `" << keys[next] << "`";
        break;
      }
      args[keys[next]] = forms[tried++];
      refused = refused_key(name, args);
    }
    if (refused) continue;
    if (tried > 0) ++next;
    for (; next < keys.size(); ++next)
      ADD_FAILURE() << name << " does not read `" << keys[next] << "`, which the page sends";
  }
}

}  // namespace
}  // namespace quorvane
