// Without a display there is no tray to show an icon in; the setup step asks for none.

#include "shell/png.hpp"
#include "shell/tray.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kNoDisplay = "tray: no display";

}  // namespace

std::expected<MenuItem, std::string> make_menu_item(std::string, std::string, bool) {
  return std::unexpected(std::string(kNoDisplay));
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem>) {
  return std::unexpected(std::string(kNoDisplay));
}

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayIconOptions) {
  return std::unexpected(std::string(kNoDisplay));
}

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t>) {
  return std::unexpected(std::string(kNoDisplay));
}

}  // namespace quorvane::shell
