/*
 * Assembles the application context that the desktop shell starts from: identity, package
 * metadata, the single main window, its icon, development and build locations, updater and
 * autostart settings, the permission table and the embedded assets. build_application_context
 * first checks the version string and the development URL and throws std::runtime_error if either
 * is malformed, so a bad build constant stops startup before any context is returned. The
 * permission table publishes many shell commands, but the only capability given to the main window
 * grants event listening and unlistening.
 */
#include "manifest/manifest.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "update_trust.hpp"

namespace quorvane::manifest {
namespace {

// Package metadata copied into context.package together with the parsed version.
constexpr std::string_view kAuthors = "Marlesk <support@marlesk.de>";
constexpr std::string_view kDescription = "Quorvane - Cloud Print Client für Marlesk";
constexpr std::string_view kCodeName = "quorvane";

constexpr std::string_view kUpdateEndpoint =
    "https://www.marlesk.de/downloads/quorvane/update.json";
// The public half of the key that signs update packages (minisign format, Base64 of the key
// file). The secret half never enters the repository.
// A test build may carry a key of its own (QUORVANE_UPDATE_PUBKEY).
#ifdef QUORVANE_UPDATE_PUBKEY
constexpr std::string_view kUpdatePublicKey = QUORVANE_UPDATE_PUBKEY;
#else
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IFF1b3J2YW5lIHVwZGF0ZXMga2V5IEQ3NUZDNUI5MTU3NzAwMTAKUldRUUFIY1Z1Y1ZmMX"
    "pq"
    "Z0hscy9uMTdGbDRtcnZDK3JNV0ViOHF2VVVHNjZMa05UcjdqL2h1QWEK";
#endif

// Checked by check_dev_url each time build_application_context runs.
constexpr std::string_view kDevUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "../ui";

// The dev server's address must be an absolute http URL with a host; a broken constant is a
// defect of the build.
void check_dev_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme))
    throw std::runtime_error("invalid development URL: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first '/'; with no slash find returns npos and the whole remainder
  // is kept.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  bool port_ok = true;
  if (colon != std::string_view::npos) {
    unsigned port = 0;
    const std::string_view digits = authority.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must parse completely into 1..65535: "localhost:5173" gives port 5173 and passes,
    // "h:" fails because from_chars finds no digits, and "h:70000" fails the upper bound.
    port_ok = ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port < 65536;
  }
  if (host.empty() || !port_ok)
    throw std::runtime_error("invalid development URL: " + std::string(url));
}

// The label "main" is the window named by the "main-window" capability in permissions(), so
// renaming it here would leave the page without its event grant.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Quorvane - Cloud Print Client";
  w.width = 900;
  w.height = 640;
  w.min_width = 700;
  w.min_height = 500;
  w.center = true;
  w.visible = true;
  w.incognito = false;
  return w;
}

// The commands that the desktop shell and its facilities publish, by permission set. Only the
// grant below is given to the page: every other one is refused by the permission check.
shell::PermissionData permissions() {
  using shell::make_permission_set;
  // In each call the second list is a subset of the first.
  shell::PermissionData data;
  data.sets = {
      make_permission_set("autostart", {"enable", "disable", "is_enabled"},
                          {"enable", "disable", "is_enabled"}),
      make_permission_set(
          "core:app",
          {"version", "name", "identifier", "show", "hide", "default_window_icon", "set_theme"},
          {"version", "name", "identifier"}),
      make_permission_set("core:event", {"listen", "unlisten", "emit", "emit_to"},
                          {"listen", "unlisten", "emit", "emit_to"}),
      make_permission_set("core:image", {"new", "from_bytes", "from_path", "rgba", "size"},
                          {"new", "from_bytes", "rgba", "size"}),
      make_permission_set("core:menu",
                          {"new", "append", "prepend", "insert", "remove", "items", "get", "popup",
                           "text", "set_text", "is_enabled", "set_enabled"},
                          {"new", "append", "items", "get", "text", "is_enabled"}),
      make_permission_set(
          "core:path", {"resolve_directory", "resolve", "join", "basename", "dirname", "extname"},
          {"resolve_directory", "resolve", "join", "basename", "dirname", "extname"}),
      make_permission_set("core:resources", {"close"}, {"close"}),
      make_permission_set("core:tray",
                          {"new", "set_icon", "set_menu", "set_tooltip", "set_visible", "remove"},
                          {"new", "set_tooltip"}),
      make_permission_set("core:webview", {"get_all_webviews", "reload", "set_zoom", "print"},
                          {"get_all_webviews"}),
      make_permission_set(
          "core:window",
          {"show",         "hide",          "set_focus",     "is_visible",      "close",
           "destroy",      "title",         "set_title",     "inner_size",      "set_size",
           "set_min_size", "set_max_size",  "center",        "minimize",        "maximize",
           "unmaximize",   "is_maximized",  "set_resizable", "set_decorations", "set_always_on_top",
           "set_icon",     "start_dragging"},
          {"is_visible", "title", "inner_size", "is_maximized"}),
      make_permission_set("notification", {"notify", "is_permission_granted", "request_permission"},
                          {"notify", "is_permission_granted", "request_permission"}),
      make_permission_set("shell", {"open"}, {"open"}),
      make_permission_set("updater", {"check", "download", "install", "download_and_install"},
                          {"check", "download", "install", "download_and_install"}),
  };
  // The "core" set has no commands of its own; its defaults name the default of each core sub-set,
  // e.g. "core:app" becomes "core:app:default".
  shell::PermissionSet core{"core", {}, {}};
  for (const char* set : {"core:app", "core:event", "core:image", "core:menu", "core:path",
                          "core:resources", "core:tray", "core:webview", "core:window"}) {
    core.default_set.push_back(std::string(set) + ":default");
  }
  // Placed at index 1, right after "autostart" and before "core:app".
  data.sets.insert(data.sets.begin() + 1, std::move(core));
  // The page may subscribe to events and end a subscription; nothing else of the shell.
  data.capabilities = {
      {"main-window", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}}};
  return data;
}

}  // namespace

// QUORVANE_VERSION must be provided at compile time; build_application_context rejects it if it is
// not a valid SemVer.
std::string_view version() { return QUORVANE_VERSION; }

std::optional<std::string_view> update_trust_anchor() {
  // An empty PEM from update_trust.hpp is reported as no trust anchor rather than as an empty one.
  if (kUpdateTrustPem.empty()) return std::nullopt;
  return kUpdateTrustPem;
}

shell::AppContext build_application_context(shell::AssetTable assets) {
  auto semver = core::SemVer::parse(version());
  // Checked first, so a malformed version throws before any part of the context is built.
  if (!semver) throw std::runtime_error("invalid version: " + std::string(version()));
  check_dev_url(kDevUrl);

  shell::AppContext context;
  context.identity = {std::string(kProductName), std::string(version()), std::string(kIdentifier)};
  // The SemVer is moved out of the optional, which is known to hold a value after the check above.
  context.package = {std::string(kProductName), std::move(*semver), kAuthors, kDescription,
                     kCodeName};
  context.windows = {main_window()};
  // The icon is square, kWindowIconSize on each side, with its RGBA pixels from
  // window_icon_rgba().
  context.default_window_icon = {kWindowIconSize, kWindowIconSize, window_icon_rgba()};
  context.security = {};
  context.build = {std::string(kDevUrl), std::string(kFrontendDist)};
  boost::json::object updater;
  // One update endpoint, stored as a JSON array next to the public key.
  updater["endpoints"] = boost::json::array{boost::json::string(kUpdateEndpoint)};
  updater["pubkey"] = kUpdatePublicKey;
  context.facilities["updater"] = std::move(updater);
  // Autostart is registered as a facility with a null configuration.
  context.facilities["autostart"] = nullptr;
  context.permissions = permissions();
  context.assets = std::move(assets);
  return context;
}

}  // namespace quorvane::manifest
