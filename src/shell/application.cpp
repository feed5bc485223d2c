/*
 * Runs the desktop shell on GTK. Builder collects managed state, setup steps and the
 * program-command handler, and build() opens the display and moves them into a shared Core.
 * Application::run posts Core::start into a GLib main loop that is never quit. Core creates a GTK
 * window with a WebView for each manifest window whose create flag is set, routes page calls for
 * the program to the invoke handler, and turns close clicks, the last window's destruction and
 * SIGTERM/SIGINT into run events. Exits pass through end_process, which reports Exit and calls
 * _exit.
 */
#include "shell/application.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "core/log.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_calls.hpp"
#include "shell/run_steps.hpp"
#include "shell/web_view.hpp"

namespace quorvane::shell {

// Owned by its Window, which Core keeps until the process ends, so the raw Impl pointers handed to
// GTK signals and to the WebView callbacks stay valid after the native window is destroyed.
struct Window::Impl {
  WindowConfig config;
  // Weak: the signal handlers lock it and fall back to plain GTK behaviour when Core no longer
  // exists.
  std::weak_ptr<detail::Core> core;
  Window* self = nullptr;
  GtkWidget* window = nullptr;  // nullptr once the native window is gone
  std::unique_ptr<detail::WebView> view;
};

namespace detail {
namespace {

// The error text of every Window operation once its native window is destroyed.
constexpr std::string_view kWindowClosed = "window closed";

// Takes the session-bus connection, writes out its pending messages and drops the reference;
// without a bus it does nothing.
void flush_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// Declared here because create_window connects them, while their bodies need Core's complete
// definition.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);

}  // namespace

struct Core : std::enable_shared_from_this<Core> {
  AppContext context;
  std::filesystem::path web_data_folder;
  // Managed state keyed by type, moved in from Builder and read through AppHandle::state.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<SetupStep> setup_steps;
  InvokeHandler invoke_handler;
  bool display = false;
  RunEventHandler on_run_event;
  // Kept until the process ends, so that a Window* never dangles.
  std::vector<std::unique_ptr<Window>> windows;
  // Set once end_process starts, so an exit request raised during the Exit event is ignored.
  bool exiting = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  void deliver(RunEvent& event) { deliver_event(on_run_event, handle(), event); }

  [[noreturn]] void end_process(int code) {
    exiting = true;
    RunEvent exit{RunEvent::Kind::Exit, {}, code};
    deliver(exit);
    std::fflush(nullptr);
    // Answers given on the session bus a moment ago (to the tray menu click that asked for this
    // exit) may still wait in GDBus's writer thread; _exit would drop them and leave the tray
    // host without a reply.
    if (display) flush_session_bus();
    // Worker threads may still be printing or polling: end without running static destructors
    // under their feet. The web processes notice that their parent is gone and end themselves.
    _exit(code);
  }

  // Example: request_exit(3) delivers ExitRequested with code 3; if no handler prevents it the
  // process ends with 3, while a request without a code ends with 0.
  void exit_requested(std::optional<int> code) {
    if (exiting) return;
    RunEvent request{RunEvent::Kind::ExitRequested, {}, code};
    deliver(request);
    if (request.prevented()) return;
    end_process(code.value_or(0));
  }

  // True lets GTK go on closing the window; a handler calling prevent() on CloseRequested keeps it
  // open.
  bool close_requested(Window& window) {
    RunEvent close{RunEvent::Kind::CloseRequested, std::string(window.label()), std::nullopt};
    deliver(close);
    return !close.prevented();
  }

  // Called from the destroy signal. Only when no window has a native window left does it raise
  // ExitRequested without a code, so closing one of two windows keeps the program running.
  void window_gone(Window::Impl& window) {
    window.window = nullptr;
    for (const auto& w : windows) {
      if (w->impl_->window != nullptr) return;
    }
    exit_requested(std::nullopt);
  }

  // Page calls that are not shell commands arrive here on the main thread. An exception from the
  // handler rejects the call with its message; a handler that returns false, or no handler at all,
  // leaves the call rejected as not found.
  void program_call(std::shared_ptr<CommandCall> call) {
    bool handled = false;
    if (invoke_handler) {
      AppHandle h = handle();
      try {
        handled = invoke_handler(h, call);
      } catch (const std::exception& e) {
        call->reject(fmt::format("Command {} failed: {}", call->name(), e.what()));
        return;
      }
    }
    if (!handled) call->reject(not_found(call->name()));
  }

  // The Window is stored in windows before any GTK object exists, so state->self and the raw state
  // pointer given to the signals and the WebView point into storage that lives until the process
  // ends.
  void create_window(const WindowConfig& config) {
    auto impl = std::make_unique<Window::Impl>();
    impl->config = config;
    impl->core = weak_from_this();
    Window::Impl* state = impl.get();
    windows.push_back(std::unique_ptr<Window>(new Window(std::move(impl))));
    state->self = windows.back().get();
    const WindowConfig& c = state->config;

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    state->window = GTK_WIDGET(window);
    gtk_window_set_title(window, c.title.c_str());
    gtk_window_set_default_size(window, c.width, c.height);
    GdkGeometry hints{};
    int mask = 0;
    // An unset side of a pair gets no limit: min_width 300 alone gives a minimum of 300 by 0,
    // max_width 1200 alone a maximum of 1200 by G_MAXINT.
    if (c.min_width || c.min_height) {
      hints.min_width = c.min_width.value_or(0);
      hints.min_height = c.min_height.value_or(0);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      hints.max_width = c.max_width.value_or(G_MAXINT);
      hints.max_height = c.max_height.value_or(G_MAXINT);
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0)
      gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    if (c.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // A position is applied only when the manifest gives both coordinates.
    if (c.x && c.y) gtk_window_move(window, *c.x, *c.y);
    gtk_window_set_resizable(window, c.resizable);
    gtk_window_set_decorated(window, c.decorations);
    gtk_window_set_deletable(window, c.closable);
    gtk_window_set_keep_above(window, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
    gtk_window_set_accept_focus(window, c.focus);
    if (c.maximized) gtk_window_maximize(window);
    if (c.fullscreen) gtk_window_fullscreen(window);

    // The program-call callback holds Core weakly and drops calls once Core is gone; the close
    // callback destroys the native window only while it still exists.
    state->view = std::make_unique<WebView>(
        WebView::Options{&context, &state->config, web_data_folder,
                         [core = weak_from_this()](std::shared_ptr<CommandCall> call) {
                           if (auto alive = core.lock()) alive->program_call(std::move(call));
                         },
                         [state] {
                           if (state->window != nullptr) gtk_widget_destroy(state->window);
                         }});
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view->widget()));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), state);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), state);
    // The first window of the manifest is the one a WebDriver session drives.
    if (windows.size() == 1) state->view->offer_to_automation();
    state->view->load_start_page();
    // The view is shown even in a window that starts hidden, so a later Window::show displays the
    // page at once.
    gtk_widget_show(GTK_WIDGET(state->view->widget()));
    if (c.visible) gtk_widget_show(state->window);
  }

  // Sets the icon for all windows from the context's RGBA data; a zero size or a byte count other
  // than width * height * 4 (4096 for 32 by 32) leaves no default icon set.
  void set_default_icon() {
    const WindowIcon& icon = context.default_window_icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() !=
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      return;
    }
    // Wraps the bytes without copying them, which relies on the icon's data being constant as
    // app_context.hpp describes it.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    // The pixbuf holds its own reference to the bytes and the default icon its own reference to
    // the pixbuf, so both local references are dropped.
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  // The first thing the running loop does: windows, then the setup steps, then Ready.
  void start() {
    // Without a display no window is created, yet the setup steps and Ready still follow as on a
    // desktop.
    if (display) {
      set_default_icon();
      for (const auto& config : context.windows) {
        if (config.create) create_window(config);
      }
    } else {
      core::log::info(core::log::target::kShell,
                      "Quorvane läuft ohne Fenster (keine Desktop-Oberfläche verfügbar)");
    }
    run_setup_steps(setup_steps, handle());
    RunEvent ready{RunEvent::Kind::Ready, {}, std::nullopt};
    deliver(ready);
  }
};

namespace {

// GTK goes on closing the window when this returns FALSE; TRUE, returned when the CloseRequested
// handler prevented it, keeps it open.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<Window::Impl*>(data);
  auto core = state->core.lock();
  if (!core) return FALSE;
  return core->close_requested(*state->self) ? FALSE : TRUE;
}

// Marks the window gone so its operations fail from now on; with Core alive this may also end the
// program through window_gone.
void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<Window::Impl*>(data);
  if (auto core = state->core.lock()) {
    core->window_gone(*state);
  } else {
    state->window = nullptr;
  }
}

// The application whose loop is running; the stop signals' sources only fire inside it.
std::weak_ptr<Core> g_running;

// Asks for an exit with code 0; G_SOURCE_CONTINUE keeps the source, so a later signal is handled
// too when a handler prevented the first exit.
gboolean on_stop_signal(gpointer) {
  if (auto core = g_running.lock()) core->handle().request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace detail

// The desktop program hands nothing over: it only prepares the web engine, and argv is unused.
void prepare_desktop(char** /*argv*/) { prepare_web_engine(); }

// The function-local static installs the GLib signal sources on the first call only, however often
// Builder and run call it again.
void catch_stop_signals() {
  static const bool kInstalled = [] {
    // A logout sends SIGTERM: it ends the program like a request from the tray.
    g_unix_signal_add(SIGTERM, detail::on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, detail::on_stop_signal, nullptr);
    return true;
  }();
  (void)kInstalled;
}

// ---- Window ------------------------------------------------------------------------------------

namespace {

// One operation on the native window, or "window closed" once it is gone.
std::expected<void, std::string> on_native(GtkWidget* window, void (*operation)(GtkWidget*)) {
  // A null widget means the native window was destroyed; the operation is then not run.
  if (window == nullptr) return std::unexpected(std::string(detail::kWindowClosed));
  operation(window);
  return {};
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

std::string_view Window::label() const {
  expect_main_thread();
  return impl_->config.label;
}

std::expected<void, std::string> Window::show() {
  expect_main_thread();
  return on_native(impl_->window, [](GtkWidget* window) { gtk_widget_show(window); });
}

std::expected<void, std::string> Window::hide() {
  expect_main_thread();
  return on_native(impl_->window, [](GtkWidget* window) { gtk_widget_hide(window); });
}

std::expected<void, std::string> Window::minimize() {
  expect_main_thread();
  return on_native(impl_->window,
                   [](GtkWidget* window) { gtk_window_iconify(GTK_WINDOW(window)); });
}

std::expected<void, std::string> Window::set_focus() {
  expect_main_thread();
  return on_native(impl_->window,
                   [](GtkWidget* window) { gtk_window_present(GTK_WINDOW(window)); });
}

std::expected<void, std::string> Window::close() {
  expect_main_thread();
  return on_native(impl_->window, [](GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); });
}

bool Window::is_visible() const {
  expect_main_thread();
  // False both for a hidden window and for one whose native window is gone.
  return impl_->window != nullptr && gtk_widget_get_visible(impl_->window);
}

std::string Window::title() const {
  expect_main_thread();
  if (impl_->window == nullptr) return {};
  const char* title = gtk_window_get_title(GTK_WINDOW(impl_->window));
  // A null title from GTK becomes an empty string.
  return title ? title : "";
}

std::pair<int, int> Window::size() const {
  expect_main_thread();
  // A destroyed window reports 0 by 0.
  if (impl_->window == nullptr) return {0, 0};
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  return {width, height};
}

// ---- AppHandle ---------------------------------------------------------------------------------

Window* AppHandle::get_window(std::string_view label) const {
  // A window whose native window is gone counts as absent, so a label naming only closed windows
  // yields nullptr.
  expect_main_thread();
  for (const auto& w : core_->windows) {
    if (w->label() == label && w->impl_->window != nullptr) return w.get();
  }
  return nullptr;
}

void AppHandle::emit(std::string_view event, boost::json::value payload) const {
  // Without a display no window exists, so nothing is posted.
  if (!core_->display) return;
  // The event name is copied into a std::string because the caller's view may be gone when the
  // main thread runs the task; only windows whose native window and view still exist receive it.
  post_to_main([core = core_, event = std::string(event), payload = std::move(payload)] {
    for (const auto& w : core->windows) {
      if (w->impl_->window != nullptr && w->impl_->view) w->impl_->view->emit(event, payload);
    }
  });
}

// Posted so that exit_requested and the run-event handler run on the main thread, whichever thread
// asks.
void AppHandle::request_exit(std::optional<int> code) const {
  post_to_main([core = core_, code] { core->exit_requested(code); });
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type, const char* type_name) const {
  return detail::managed_state(core_->states, type, type_name);
}

const AppContext& AppHandle::context() const { return core_->context; }

bool AppHandle::has_display() const { return core_->display; }

// ---- Builder -----------------------------------------------------------------------------------

struct Builder::Parts {
  std::filesystem::path web_data_folder;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::string> duplicates;
  std::vector<SetupStep> setup_steps;
  InvokeHandler invoke_handler;
};

Builder::Builder(std::filesystem::path web_data_folder) : parts_(std::make_unique<Parts>()) {
  parts_->web_data_folder = std::move(web_data_folder);
  catch_stop_signals();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// A second value for a type keeps the first and records the type name, so build() fails naming the
// first duplicate.
void Builder::add_state(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
  if (!parts_->states.emplace(type, std::move(value)).second)
    parts_->duplicates.emplace_back(type_name);
}

Builder& Builder::setup(SetupStep step) {
  parts_->setup_steps.push_back(std::move(step));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

std::expected<Application, std::string> Builder::build(AppContext context) {
  if (!parts_->duplicates.empty()) {
    return std::unexpected(fmt::format("state managed twice: {}", parts_->duplicates.front()));
  }
  // Checked after the duplicates, so a build with both faults reports the duplicate.
  if (!on_main_thread())
    return std::unexpected(std::string("the application must be built on the main thread"));
  prepare_web_engine();
  auto core = std::make_shared<detail::Core>();
  core->context = std::move(context);
  core->web_data_folder = std::move(parts_->web_data_folder);
  core->states = std::move(parts_->states);
  core->setup_steps = std::move(parts_->setup_steps);
  core->invoke_handler = std::move(parts_->invoke_handler);
  // A display that cannot be opened does not fail the build: display stays false and the
  // application runs without windows.
  core->display = gtk_init_check(nullptr, nullptr) == TRUE;
  return Application(std::move(core));
}

// ---- Application -------------------------------------------------------------------------------

Application::Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

AppHandle Application::handle() const { return AppHandle(core_); }

// The handler is stored before start is posted, so Ready and every later event reach it; start
// itself runs from inside the loop.
void Application::run(RunEventHandler on_run_event) {
  core_->on_run_event = std::move(on_run_event);
  catch_stop_signals();
  // From here on a stop signal, even one caught before run, reaches this application's exit
  // request once the loop dispatches it.
  detail::g_running = core_;
  post_to_main([core = core_] { core->start(); });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  // The loop is never quit; an exit goes through end_process.
  core_->end_process(0);
}

}  // namespace quorvane::shell
