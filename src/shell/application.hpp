#pragma once
// The desktop shell's application: a builder with managed state, a setup step and the handler
// of the page's program commands; the windows of the manifest with their web pages; the run
// events. GTK and WebKit stay inside the .cpp files.
//
// Thread: everything here runs on the main thread (see main_thread.hpp) except where a member
// says "any thread".

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/command_call.hpp"

namespace quorvane::shell {

namespace detail {
struct Core;
}  // namespace detail

struct RunEvent {
  enum class Kind {
    Ready,           // once, after the windows exist and the setup step has run
    CloseRequested,  // the user asked to close window_label; prevent() keeps it open
    ExitRequested,   // prevent() keeps the process running
    Exit,            // last word before the process ends with exit_code
  };
  explicit RunEvent(Kind k, std::string label = {}, std::optional<int> code = std::nullopt)
      : kind(k), window_label(std::move(label)), exit_code(code) {}

  Kind kind;
  std::string window_label;
  // ExitRequested: absent when the shell raised it itself (the last window closed); Exit: the
  // code the process ends with.
  std::optional<int> exit_code;

  // CloseRequested and ExitRequested; only during the handler's call.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// A window of the manifest. Main thread only. A Window stays valid until the process ends; once
// its native window is gone, its operations fail with "window closed".
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::string_view label() const;
  [[nodiscard]] std::expected<void, std::string> show();
  [[nodiscard]] std::expected<void, std::string> hide();
  // Iconifies the window: it stays in the task bar, where the user finds it again.
  [[nodiscard]] std::expected<void, std::string> minimize();
  // Raises the window and gives it the keyboard focus.
  [[nodiscard]] std::expected<void, std::string> set_focus();
  // Asks the window to close as its close button does: CloseRequested first, which may keep it.
  [[nodiscard]] std::expected<void, std::string> close();
  bool is_visible() const;
  std::string title() const;
  // The window's size in the desktop's window units, without a frame the desktop draws around it.
  std::pair<int, int> size() const;

  struct Impl;

 private:
  friend struct detail::Core;
  friend class AppHandle;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Shared by everything; cheap to copy.
class AppHandle {
 public:
  // Main thread. nullptr when no window has that label (exact comparison), or without display.
  Window* get_window(std::string_view label) const;
  // Any thread. Hands the payload to every listener of the event in every page.
  void emit(std::string_view event, boost::json::value payload) const;
  // Any thread. Raises ExitRequested with this code on the main thread; unless the run-event
  // handler prevents it, the process then ends with the code (0 when absent).
  void request_exit(std::optional<int> code) const;
  // Any thread. The value managed for type T (a null pointer only when that was managed). A type
  // that was never managed is a wiring fault: the process aborts, naming it.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T)), typeid(T).name()));
  }
  // Any thread; constant after build.
  const AppContext& context() const;
  // Any thread: false when no display could be opened (no windows, no tray).
  bool has_display() const;

 private:
  friend struct detail::Core;
  friend class Application;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<void> find_state(std::type_index type, const char* type_name) const;

  std::shared_ptr<detail::Core> core_;
};

using SetupStep = std::function<std::expected<void, std::string>(AppHandle&)>;
// Main thread, for every page call that is not one of the shell's own commands. false: not
// handled; the shell then rejects the call with "Command {} not found". true: the handler owns
// the answer (given at once or later from any thread).
using InvokeHandler = std::function<bool(AppHandle&, std::shared_ptr<CommandCall>)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

class Application;

// Main thread; call it early in main(). SIGTERM and SIGINT are then caught by the main loop: one
// that arrives before the application runs ends it with 0 as soon as it starts, through the
// same exit request as later ones. Builder and Application::run call it too; once is enough.
void catch_stop_signals();

// Call it first in main(), before any thread starts: it sets the web engine's switches that only
// the environment carries (a value the user set stays). Builder::build calls it too.
void prepare_web_engine();

// Call it first in main(), before any thread starts, in place of prepare_web_engine. The desktop
// program prepares its web engine. The background program, when a display is named, hands the
// process over to the desktop program installed beside it (same process, same arguments) and
// returns only when that cannot start; without a display it does nothing.
void prepare_desktop(char** argv);

class Builder {
 public:
  // web_data_folder: where the web views keep their data (local storage, caches).
  explicit Builder(std::filesystem::path web_data_folder);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // One value per type; a second one for the same type makes build() fail.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    add_state(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    return *this;
  }
  // Steps run in order on the main thread once the windows exist; the first failure ends the
  // program with "Failed to setup app: {}" on stderr and exit code 1.
  Builder& setup(SetupStep step);
  Builder& invoke_handler(InvokeHandler handler);
  // Opens the display when there is one (else the application runs without windows).
  [[nodiscard]] std::expected<Application, std::string> build(AppContext context);

 private:
  void add_state(std::type_index type, const char* type_name, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class Application {
 public:
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  AppHandle handle() const;
  // Takes over the main thread: creates the windows, runs the setup step, reports Ready and
  // serves the main loop until an exit request goes through, then ends the process with its
  // code. SIGTERM and SIGINT raise an exit request with code 0.
  [[noreturn]] void run(RunEventHandler on_run_event);

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quorvane::shell
