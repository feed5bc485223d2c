// A small program on the real shell for the window tests: the manifest's context, the embedded
// page, and a test handler in place of the program's commands. Every run event and a few
// answers are logged, so a test can wait for them.
//
//   quorvane-shell-test-app <log file> [--fail-setup]

#include <fmt/format.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/file_logger.hpp"
#include "core/log.hpp"
#include "manifest/manifest.hpp"
#include "platform/system.hpp"
#include "shell/application.hpp"
#include "shell/main_thread.hpp"

namespace {

using namespace quorvane;
namespace json = boost::json;

// Log target for every line this program writes; tests search the log for these lines.
constexpr std::string_view kTarget = "shell_test_app";

// Shared state, registered through `builder.manage` and fetched with `state<Switches>()` by both
// the command handler and the run callback. The fields are atomic, so neither side needs a lock.
struct Switches {
  std::atomic<bool> prevent_close{false};
  std::atomic<bool> prevent_exit{false};
};

// Names used in the "run event:" log lines that tests wait for. A value outside the switch logs
// "?".
std::string_view kind_name(shell::RunEvent::Kind kind) {
  switch (kind) {
    case shell::RunEvent::Kind::Ready:
      return "Ready";
    case shell::RunEvent::Kind::CloseRequested:
      return "CloseRequested";
    case shell::RunEvent::Kind::ExitRequested:
      return "ExitRequested";
    case shell::RunEvent::Kind::Exit:
      return "Exit";
  }
  return "?";
}

// Dispatches commands by name. It returns false for a name it does not know and true once it has
// handled one.
bool handle(shell::AppHandle& app, const std::shared_ptr<shell::CommandCall>& call) {
  const std::string_view name = call->name();
  const json::object* args = call->payload().if_object();
  auto switches = app.state<Switches>();
  if (name == "get_app_version") {
    call->resolve(json::string(app.context().identity.version));
  } else if (name == "get_status") {
    call->resolve(json::object{{"connected", false}, {"polling", false}});
  } else if (name == "window_info") {
    json::object info;
    if (shell::Window* w = app.get_window("main")) {
      const auto [width, height] = w->size();
      info = {{"label", w->label()},
              {"title", w->title()},
              {"width", width},
              {"height", height},
              {"visible", w->is_visible()}};
    }
    // Looks up the label with a capital M, so the answer shows whether another window also answers
    // to that spelling.
    info["has_other"] = app.get_window("Main") != nullptr;
    call->resolve(std::move(info));
  } else if (name == "asset_info") {
    // The first CSP hash recorded for /index.html, or an empty string if there is none.
    const auto hashes = app.context().assets.csp_hashes("/index.html");
    call->resolve(json::object{{"script", manifest::script_asset_key()},
                               {"hash", hashes.empty() ? "" : hashes.front()}});
  } else if (name == "emit") {
    // From a worker, as the program's tasks emit.
    std::thread([app, event = std::string(args->at("event").as_string()),
                 payload = args->at("payload")] {
      app.emit(event, payload);
    }).detach();
    call->resolve(nullptr);
  } else if (name == "answer_twice") {
    // Answers three times from a worker thread, then logs what `answered()` reports, so a test can
    // see how the repeated answers and the rejection after the first were treated.
    std::thread([call] {
      call->resolve(json::string("first"));
      call->resolve(json::string("second"));
      call->reject("third");
      core::log::info(kTarget, "answered from a worker: {}", call->answered());
    }).detach();
  } else if (name == "main_thread_answer") {
    // Reports whether this handler itself runs on the main thread.
    call->resolve(shell::on_main_thread());
  } else if (name == "set_switches") {
    switches->prevent_close = args->at("prevent_close").as_bool();
    switches->prevent_exit = args->at("prevent_exit").as_bool();
    call->resolve(nullptr);
  } else if (name == "hide_window" || name == "show_window") {
    shell::Window* w = app.get_window("main");
    // Resolves true only when the main window exists and the hide or show call returned a value.
    call->resolve(w != nullptr && (name == "hide_window" ? w->hide() : w->show()).has_value());
  } else if (name == "close_window") {
    shell::Window* w = app.get_window("main");
    call->resolve(w != nullptr && w->close().has_value());
  } else if (name == "request_exit") {
    const json::value* code = args ? args->if_contains("code") : nullptr;
    // The caller gets its answer before the exit request starts. A "code" that is not an int64 is
    // passed on as no code.
    call->resolve(nullptr);
    app.request_exit(code && code->is_int64()
                         ? std::optional<int>(static_cast<int>(code->as_int64()))
                         : std::nullopt);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Exits with 2 when the log argument is missing or the log cannot be opened, and with 101 when the
// build fails.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log file>\n", argv[0]);
    return 2;
  }
  auto logger = core::FileLogger::open(argv[1]);
  if (!logger) {
    std::fprintf(stderr, "cannot open log: %s\n", logger.error().c_str());
    return 2;
  }
  core::log::set_logger(std::move(*logger));
  core::log::set_max_level(core::log::Level::Debug);

  // `--fail-setup` is recognised only as the second argument.
  const bool fail_setup = argc > 2 && std::string_view(argv[2]) == "--fail-setup";

  shell::Builder builder(platform::data_folder() / "webview");
  builder.manage(std::make_shared<Switches>())
      .setup([fail_setup](shell::AppHandle& app) -> std::expected<void, std::string> {
        core::log::info(kTarget, "setup: window main {}, display {}",
                        app.get_window("main") ? "exists" : "missing", app.has_display());
        if (fail_setup) return std::unexpected(std::string("no tray today"));
        return {};
      })
      .invoke_handler(handle);
  auto app = builder.build(manifest::build_application_context(manifest::embedded_assets()));
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 101;
  }
  // A close request is prevented when `prevent_close` is set. An exit request is prevented only
  // when it carries no exit code and `prevent_exit` is set, so requests with a code always go
  // through. The log line is written after these decisions, so "prevented=" shows the outcome.
  app->run([](shell::AppHandle& h, shell::RunEvent& event) {
    auto switches = h.state<Switches>();
    if (event.kind == shell::RunEvent::Kind::CloseRequested && switches->prevent_close)
      event.prevent();
    if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.exit_code &&
        switches->prevent_exit) {
      event.prevent();
    }
    core::log::info(kTarget, "run event: {} label={} code={} prevented={}", kind_name(event.kind),
                    event.window_label, event.exit_code ? std::to_string(*event.exit_code) : "none",
                    event.prevented());
  });
}
