#pragma once
// The autostart facility: an entry that makes the desktop session start the program at login
// with fixed arguments. Errors are the facility's own texts.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  // enable, with the entry's command line as given in place of the facility's own.
  virtual std::expected<void, std::string> enable_with_exec(const std::string& exec_value) = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  // The repair step's two operations: the entry's place can be written, and the command line
  // of the entry replaced by the value as given.
  virtual std::expected<void, std::string> open_for_writing() const = 0;
  virtual std::expected<void, std::string> write_exec(const std::string& exec_value) = 0;
};

// XDG autostart: "<dir>/<app_name>.desktop". The facility writes Exec as the program path and
// the arguments joined by blanks, unquoted; write_exec() replaces that value as given.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path autostart_dir, std::string app_name,
               std::filesystem::path program, std::vector<std::string> args);

  // "<user config dir>/autostart".
  static std::filesystem::path default_dir();

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> enable_with_exec(const std::string& exec_value) override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  // The autostart folder exists and is writable; it is not created here.
  std::expected<void, std::string> open_for_writing() const override;
  // Writes the entry with the given Exec value as it stands.
  std::expected<void, std::string> write_exec(const std::string& exec_value) override;

  std::filesystem::path entry_path() const;

 private:
  std::expected<void, std::string> write_entry(const std::string& exec_value);

  std::filesystem::path dir_;
  std::string app_name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace quorvane::platform
