/*
 * Builds a spawned client's environment from this process's own. Entries matching the fixed
 * prefixes or the caller's prefixes are dropped, the four folders are made below root, and HOME
 * and the XDG variables are pointed at them. null_terminated then turns the strings into the
 * pointer array that spawn calls take.
 */
#include "client_environment.hpp"

#include <algorithm>

extern char** environ;

namespace quorvane::testing {

namespace fs = std::filesystem;

std::vector<std::string> client_environment(const fs::path& root,
                                            std::initializer_list<std::string_view> also_dropped) {
  static constexpr std::string_view kDropped[] = {
      "HOME=",        "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=",
      "QUORVANE_LOG="};
  const auto dropped = [&](std::string_view variable) {
    const auto starts = [variable](std::string_view prefix) {
      return variable.starts_with(prefix);
    };
    // A plain prefix match: "XDG_" drops every XDG variable, while "HOME=" drops HOME but not a
    // variable such as HOMEPATH.
    return std::ranges::any_of(kDropped, starts) || std::ranges::any_of(also_dropped, starts);
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const char* folder : {"home", "data", "config", "run"})
    fs::create_directories(root / folder);
  // owner_all replaces all permission bits, so the run folder ends up 0700.
  fs::permissions(root / "run", fs::perms::owner_all);
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  return env;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace quorvane::testing
