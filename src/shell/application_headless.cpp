// The shell's application for the background program: no windows, no pages, no tray. The setup
// steps, the run events and the exit follow the same rules as on a desktop, so the program's
// own code runs unchanged; with a display the process is handed over to the desktop program.

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "core/log.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"
#include "shell/run_steps.hpp"

namespace quorvane::shell {

struct Window::Impl {};

namespace detail {

constexpr std::string_view kNoWindow = "window closed";
// Beside the background program, from the same build or installation.
constexpr const char* kDesktopProgram = "quorvane-desktop";

struct Core : std::enable_shared_from_this<Core> {
  AppContext context;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<SetupStep> setup_steps;
  RunEventHandler on_run_event;
  bool exiting = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  void deliver(RunEvent& event) { deliver_event(on_run_event, handle(), event); }

  [[noreturn]] void end_process(int code) {
    exiting = true;
    RunEvent exit{RunEvent::Kind::Exit, {}, code};
    deliver(exit);
    std::fflush(nullptr);
    // Worker threads may still be printing or polling: end without running static destructors
    // under their feet.
    _exit(code);
  }

  void exit_requested(std::optional<int> code) {
    if (exiting) return;
    RunEvent request{RunEvent::Kind::ExitRequested, {}, code};
    deliver(request);
    if (request.prevented()) return;
    end_process(code.value_or(0));
  }

  void start() {
    core::log::info(core::log::target::kShell,
                    "Quorvane läuft ohne Fenster (keine Desktop-Oberfläche verfügbar)");
    run_setup_steps(setup_steps, handle());
    RunEvent ready{RunEvent::Kind::Ready, {}, std::nullopt};
    deliver(ready);
  }
};

namespace {

std::weak_ptr<Core> g_running;

gboolean on_stop_signal(gpointer) {
  if (auto core = g_running.lock()) core->handle().request_exit(0);
  return G_SOURCE_CONTINUE;
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace
}  // namespace detail

void catch_stop_signals() {
  static const bool kInstalled = [] {
    g_unix_signal_add(SIGTERM, detail::on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, detail::on_stop_signal, nullptr);
    return true;
  }();
  (void)kInstalled;
}

void prepare_web_engine() {}

void prepare_desktop(char** argv) {
  if (!detail::display_named()) return;
  const auto self = platform::executable_path();
  if (!self) return;
  const std::string desktop = (self->parent_path() / detail::kDesktopProgram).string();
  // Same process, same arguments: whoever started us (a test, the autostart, an installer)
  // keeps the pid it knows.
  ::execv(desktop.c_str(), argv);
  // Only a program missing beside us gets here: the background runs on without a window.
  std::fprintf(stderr, "Quorvane: %s nicht startbar (%s), läuft ohne Fenster\n", desktop.c_str(),
               std::strerror(errno));
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
std::string_view Window::label() const { return {}; }
std::expected<void, std::string> Window::show() {
  return std::unexpected(std::string(detail::kNoWindow));
}
std::expected<void, std::string> Window::hide() { return show(); }
std::expected<void, std::string> Window::minimize() { return show(); }
std::expected<void, std::string> Window::set_focus() { return show(); }
std::expected<void, std::string> Window::close() { return show(); }
bool Window::is_visible() const { return false; }
std::string Window::title() const { return {}; }
std::pair<int, int> Window::size() const { return {0, 0}; }

Window* AppHandle::get_window(std::string_view) const { return nullptr; }
void AppHandle::emit(std::string_view, boost::json::value) const {}
void AppHandle::request_exit(std::optional<int> code) const {
  post_to_main([core = core_, code] { core->exit_requested(code); });
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type, const char* type_name) const {
  return detail::managed_state(core_->states, type, type_name);
}

const AppContext& AppHandle::context() const { return core_->context; }
bool AppHandle::has_display() const { return false; }

struct Builder::Parts {
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::string> duplicates;
  std::vector<SetupStep> setup_steps;
};

Builder::Builder(std::filesystem::path) : parts_(std::make_unique<Parts>()) {
  catch_stop_signals();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::add_state(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
  if (!parts_->states.emplace(type, std::move(value)).second)
    parts_->duplicates.emplace_back(type_name);
}

Builder& Builder::setup(SetupStep step) {
  parts_->setup_steps.push_back(std::move(step));
  return *this;
}

// No page calls without a page.
Builder& Builder::invoke_handler(InvokeHandler) { return *this; }

std::expected<Application, std::string> Builder::build(AppContext context) {
  if (!parts_->duplicates.empty()) {
    return std::unexpected("state managed twice: " + parts_->duplicates.front());
  }
  if (!on_main_thread())
    return std::unexpected(std::string("the application must be built on the main thread"));
  auto core = std::make_shared<detail::Core>();
  core->context = std::move(context);
  core->states = std::move(parts_->states);
  core->setup_steps = std::move(parts_->setup_steps);
  return Application(std::move(core));
}

Application::Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

AppHandle Application::handle() const { return AppHandle(core_); }

void Application::run(RunEventHandler on_run_event) {
  core_->on_run_event = std::move(on_run_event);
  catch_stop_signals();
  detail::g_running = core_;
  post_to_main([core = core_] { core->start(); });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  core_->end_process(0);
}

}  // namespace quorvane::shell
