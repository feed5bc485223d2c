// The page keeps its own list of the program's commands; it must name exactly the commands of
// the table, in the table's order, or a call would fail only when a user clicks.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"

namespace quorvane {
namespace {

std::vector<std::string> page_commands() {
  std::ifstream in(QUORVANE_UI_DIR "/app.js");
  std::stringstream text;
  text << in.rdbuf();
  const std::string script = text.str();
  const auto begin = script.find("export const COMMANDS = Object.freeze({");
  const auto end = script.find("});", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string block = script.substr(begin, end - begin);
  std::vector<std::string> names;
  const std::regex entry(R"(\n\s*([a-z_]+):\s*\[)");
  for (auto it = std::sregex_iterator(block.begin(), block.end(), entry);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

TEST(CommandTable, PageListsTheTableInOrderAndEveryNameOnce) {
  std::vector<std::string> table;
  for (const auto& command : app::command_table()) table.emplace_back(command.name);
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(page_commands(), table);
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

}  // namespace
}  // namespace quorvane
