#pragma once
// The application context: everything the desktop shell is started from, built once from the
// application manifest before the main loop runs, and read-only afterwards.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/semver.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace quorvane::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain form, lower case
};

struct PackageInfo {
  std::string name;
  core::SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view code_name;
};

// One window of the manifest. Defaults are the shell's; the manifest changes what it needs.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a page of our own origin
  std::string title = "Quorvane";
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;
  std::optional<int> y;
  bool center = false;
  bool visible = true;
  bool closable = true;
  bool decorations = true;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;  // false: web data (local storage) is kept between runs
  bool devtools = false;
  std::optional<std::string> user_agent;
};

// 8-bit RGBA, rows from top to bottom, width * height * 4 bytes of constant data.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: pages are served unchanged
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct AppContext {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  WindowIcon default_window_icon;
  SecuritySettings security;
  BuildSettings build;
  // Facility name -> its settings (the updater's endpoints and public key).
  boost::json::object facilities;
  PermissionData permissions;
  AssetTable assets;
};

}  // namespace quorvane::shell
