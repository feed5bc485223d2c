/*
 * Manages an XDG autostart desktop entry for the program. enable() builds an Exec value from the
 * program and its arguments, and write_entry() escapes the values and writes the file with mode
 * 0644. disable(), is_enabled() and open_for_writing() check or remove it with plain system calls.
 * enable_with_exec() creates the folder first, while write_exec() writes only into a folder that
 * exists.
 */
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "platform/autostart.hpp"

namespace quorvane::platform {

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::string app_name,
                           std::filesystem::path program, std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      app_name_(std::move(app_name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::filesystem::path XdgAutostart::default_dir() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart";
}

std::filesystem::path XdgAutostart::entry_path() const { return dir_ / (app_name_ + ".desktop"); }

namespace {

// A string value as the entry's file holds it: the file's own escapes come on top of whatever
// the value carries (the Exec quoting's backslashes are written twice), and a line break or a
// tab in it cannot end the line or be lost.
std::string file_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // Readers of the file trim blanks at the start of a value, so a leading blank becomes the \s
  // escape: " x" is written as "\sx".
  if (out.starts_with(' ')) out.replace(0, 1, "\\s");
  return out;
}

}  // namespace

std::expected<void, std::string> XdgAutostart::write_entry(const std::string& exec_value) {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << file_value(app_name_) << "\n"
       << "Exec=" << file_value(exec_value) << "\n"
       << "X-GNOME-Autostart-enabled=true\n"
       << "Terminal=false\n";
  return core::write_file_atomic(entry_path(), text.str(), 0644);
}

std::expected<void, std::string> XdgAutostart::enable() {
  std::string exec = program_.string();
  // Example: program /opt/q with arguments --tray and -v gives "/opt/q --tray -v"; the arguments
  // are not quoted.
  for (const auto& arg : args_) exec += " " + arg;
  return enable_with_exec(exec);
}

std::expected<void, std::string> XdgAutostart::enable_with_exec(const std::string& exec_value) {
  std::error_code ec;
  // create_directories succeeds when the folder exists already; any other failure is returned as
  // its errno text.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return write_entry(exec_value);
}

std::expected<void, std::string> XdgAutostart::disable() {
  // A missing entry counts as disabled, so disabling twice succeeds.
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(core::io_error_text(errno));
  }
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  struct stat st {};
  if (::stat(entry_path().c_str(), &st) != 0) {
    // ENOTDIR covers a file standing where a folder of the path should be; both cases mean not
    // enabled.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(core::io_error_text(errno));
  }
  // An entry marked hidden or disabled by the session's own settings does not start anything.
  std::ifstream in(entry_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::open_for_writing() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return std::unexpected(core::io_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(core::io_error_text(ENOTDIR));
  // access checks with the real user and group ids.
  if (::access(dir_.c_str(), W_OK) != 0) return std::unexpected(core::io_error_text(errno));
  return {};
}

std::expected<void, std::string> XdgAutostart::write_exec(const std::string& exec_value) {
  // Unlike enable_with_exec(), no folder is created here.
  return write_entry(exec_value);
}

}  // namespace quorvane::platform
