#pragma once
// The web page of one window: a WebKitGTK view showing our embedded assets from our own origin,
// with the bridge between its script and the shell. Internal to src/shell; the native types stay
// in web_view.cpp (widget() hands the GtkWidget over as an opaque pointer).

#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_context.hpp"
#include "shell/command_call.hpp"

namespace quorvane::shell::detail {

// Our own origin: every page of the shell is served from it, and only its pages get answers.
inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kOrigin = "quorvane://localhost";

class WebView {
 public:
  struct Options {
    const AppContext* context = nullptr;  // outlives the view
    const WindowConfig* window = nullptr;
    std::filesystem::path data_dir;  // web data (local storage) of the application
    // Main thread: a call to a program command (not one of the shell's own).
    std::function<void(std::shared_ptr<CommandCall>)> on_program_call;
    // Main thread: the view asks for its window to go away (only a WebDriver session does).
    std::function<void()> on_close;
  };

  explicit WebView(Options options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void* widget() const;  // GtkWidget*
  void load_start_page();
  void emit(std::string_view event, const boost::json::value& payload);
  // For the one window whose page a WebDriver session drives (test builds only).
  void offer_to_automation();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The script every page gets before its own: window.__QUORVANE__ with invoke, listen, unlisten.
extern const char* const kBridgeScript;

}  // namespace quorvane::shell::detail
