#pragma once
// The environment of a throwaway client process that a test starts: nothing of it leads to the
// user's own session or files.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// This process's environment without HOME, the XDG folders, the session bus, any display and
// QUORVANE_LOG, and without the variables that start with one of `also_dropped` ("NAME=" for
// one variable); then HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR name the folders
// home, data, config and run below `root`, which are made here (run open to the owner only).
// With no session bus in it, no key reaches a real keyring.
std::vector<std::string> client_environment(
    const std::filesystem::path& root, std::initializer_list<std::string_view> also_dropped = {});

// What posix_spawn and execve take: pointers to the texts, then nullptr. Valid while `texts`
// lives unchanged.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

}  // namespace quorvane::testing
