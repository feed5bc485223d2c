#pragma once
// The application manifest: the constant description of Quorvane that the desktop shell is
// started from (identity, the main window, icons, updater settings, permissions, web assets).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"

namespace quorvane::manifest {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kIdentifier = "com.marlesk.quorvane";
// The project version of the build (CMake's project version).
std::string_view version();

// The web UI as built into the program: the page, the script and the style sheet.
shell::AssetTable embedded_assets();
// The table keys of the script and the style sheet, with their content tags.
std::string_view script_asset_key();
std::string_view style_asset_key();

// The window icon: 32 x 32 pixels of 8-bit RGBA (4,096 bytes).
inline constexpr int kWindowIconSize = 32;
std::span<const std::uint8_t> window_icon_rgba();
// The application picture: a 512 x 512 RGBA PNG (the tray picture; decoded where it is used).
std::span<const std::uint8_t> app_picture_png();

// A CA that the updater trusts besides the system's, in PEM; only a test build carries one
// (QUORVANE_UPDATE_TRUST), for its loopback update endpoint.
std::optional<std::string_view> update_trust_anchor();

// The packaging settings' icon files, relative to the manifest folder.
inline constexpr std::string_view kPackageIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"};

// The complete application context. Run it on the context thread (its 8 MiB stack); it has no
// error result: the two constant texts it parses are valid, and a broken build throws.
shell::AppContext build_application_context(shell::AssetTable assets);

}  // namespace quorvane::manifest
