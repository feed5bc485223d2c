#include "shell/web_view.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_calls.hpp"

namespace quorvane::shell::detail {
namespace {

constexpr const char* kMessageChannel = "quorvane";
constexpr const char* kAutomationName = "quorvane";

template <class T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

bool is_own_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Answers one page call; runs on the main thread. The envelope keeps an error text apart from a
// successful result that happens to be a string. It goes as JSON text, parsed by the bridge
// script: WebKit hands a reply object over with its keys in an order of its own, new for every
// reply, so the page would see each unchanged status as a changed one. The value is made in the
// context the message arrived in: WebKit serializes a reply with the engine of that context, and
// a value of another engine instance in this process (a context of our own) is freed by the wrong
// owner.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const CommandAnswer& answer) {
  boost::json::object envelope;
  if (answer) {
    envelope["ok"] = true;
    envelope["value"] = *answer;
  } else {
    envelope["ok"] = false;
    envelope["error"] = answer.error();
  }
  const std::string json = boost::json::serialize(envelope);
  JSCValue* value = jsc_value_new_string(js, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Lets go of a kept reply and its context, also when answering throws.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

}  // namespace

struct WebView::Impl {
  Options options;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;  // owned by its GTK container once packed
  EventListeners listeners;

  bool showing_own_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_own_uri(uri);
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!showing_own_page()) {
      const char* uri = webkit_web_view_get_uri(view);
      core::log::warn(core::log::target::kShell, "Bridge message from {} ignored: not our page",
                      uri ? uri : "(no page)");
      return;
    }
    GText json(jsc_value_to_json(value, 0));
    boost::system::error_code ec;
    boost::json::parse_options limits;
    limits.max_depth = 128;
    boost::json::value message =
        json ? boost::json::parse(json.get(), ec, {}, limits) : boost::json::value();
    const boost::json::object* object = ec ? nullptr : message.if_object();
    const boost::json::value* cmd = object ? object->if_contains("cmd") : nullptr;
    JSCContext* js = jsc_value_get_context(value);
    if (cmd == nullptr || !cmd->is_string()) {
      send_reply(reply, js, std::unexpected(std::string("invalid bridge message")));
      return;
    }
    const std::string name(cmd->get_string());
    boost::json::value payload = boost::json::object();
    if (const auto* p = object->if_contains("payload")) payload = *p;

    // The answer may come later from another thread: the reply and its context are kept until
    // the main thread has answered, and only the main thread lets go of them (the call itself
    // may end on a worker).
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto sink = [reply, js](CommandAnswer answer) {
      post_to_main([reply, js, answer = std::move(answer)] {
        const PendingReply pending{reply, js};
        send_reply(reply, js, answer);
      });
    };
    auto shell_answer = answer_shell_call(options.context->permissions, options.window->label, name,
                                          payload, listeners);
    auto call =
        CommandCall::create(name, std::move(payload), options.window->label, std::move(sink));
    if (shell_answer) {
      if (*shell_answer) {
        call->resolve(std::move(**shell_answer));
      } else {
        call->reject(std::move(shell_answer->error()));
      }
      return;
    }
    options.on_program_call(std::move(call));
  }

  // The view stays on our own origin; a link the user follows to the web opens in the browser.
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return false;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    webkit_policy_decision_ignore(decision);
    const bool web_link =
        uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
    if (web_link && webkit_navigation_action_is_user_gesture(action)) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri.c_str(),
                                  GDK_CURRENT_TIME, &error)) {
        core::log::warn(core::log::target::kShell, "Opening {} in the browser failed: {}", uri,
                        error->message);
        g_error_free(error);
      }
      return true;
    }
    core::log::warn(core::log::target::kShell,
                    "Navigation to {} refused: the window shows only its own page", uri);
    return true;
  }

  void serve(WebKitURISchemeRequest* request) {
    GText host;
    if (GUri* uri =
            g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
      host.reset(g_strdup(g_uri_get_host(uri)));
      g_uri_unref(uri);
    }
    std::string error;
    std::optional<ServedAsset> asset;
    if (host && std::string_view(host.get()) == "localhost") {
      asset =
          serve_asset(options.context->assets, webkit_uri_scheme_request_get_path(request), &error);
    } else {
      error = fmt::format("asset not found: {}", webkit_uri_scheme_request_get_uri(request));
    }
    if (!asset) {
      GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
      webkit_uri_scheme_request_finish_error(request, failure);
      g_error_free(failure);
      return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* owned = new Bytes(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
};

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  static_cast<WebView::Impl*>(data)->on_message(value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  return static_cast<WebView::Impl*>(data)->decide(decision, type) ? TRUE : FALSE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<WebView::Impl*>(data)->serve(request);
}

// A DEBUG line once the loaded page's first frame is on screen, for start-up measurements: the
// first animation frame runs before that frame is painted, the second one after it. A hidden
// window paints nothing, so the line waits until it is shown.
void report_first_paint(WebKitWebView* view) {
  static constexpr char kTwoFrames[] =
      "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => "
      "done(true))));";
  webkit_web_view_call_async_javascript_function(
      view, kTwoFrames, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        auto* painted = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(painted, result, &error);
        if (!value) {
          g_error_free(error);  // the page went away first
          return;
        }
        g_object_unref(value);
        const char* uri = webkit_web_view_get_uri(painted);
        core::log::debug(core::log::target::kShell, "Page painted: {}", uri ? uri : "");
      },
      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's handlers.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebView::Impl*>(data)->listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED) report_first_paint(view);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  if (automation_allowed() && impl->options.on_close) impl->options.on_close();
}

WebKitWebContext* make_context(const WebView::Options& options) {
  WebKitWebsiteDataManager* data = nullptr;
  if (options.window->incognito) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string base = (options.data_dir / "data").string();
    const std::string cache = (options.data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // A single local page: the caches of a browser only cost memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

}  // namespace

WebView::WebView(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.context = make_context(impl.options);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(impl.context, scheme.c_str(), on_scheme_request, &impl,
                                         nullptr);

  impl.content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
  g_signal_connect(impl.content,
                   (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(on_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content,
                                                                         kMessageChannel, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, impl.options.window->devtools);
  if (impl.options.window->user_agent) {
    webkit_settings_set_user_agent(settings, impl.options.window->user_agent->c_str());
  }

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                           "user-content-manager", impl.content, "settings",
                                           settings, "is-controlled-by-automation",
                                           automation_allowed() ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(impl.view);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "close", G_CALLBACK(on_view_close), &impl);
}

WebView::~WebView() {
  Impl& impl = *impl_;
  g_signal_handlers_disconnect_by_data(impl.view, &impl);
  g_signal_handlers_disconnect_by_data(impl.content, &impl);
  g_object_unref(impl.view);
  g_object_unref(impl.content);
  // The context stays: its scheme handler points at impl, and a context is not meant to go away
  // while its processes may still ask it for resources.
}

void* WebView::widget() const { return impl_->view; }

void WebView::load_start_page() {
  std::string url = impl_->options.window->url;
  if (!url.starts_with('/')) url.insert(url.begin(), '/');
  webkit_web_view_load_uri(impl_->view, fmt::format("{}{}", kOrigin, url).c_str());
}

void WebView::emit(std::string_view event, const boost::json::value& payload) {
  const auto handlers = impl_->listeners.handlers(event);
  if (handlers.empty() || !impl_->showing_own_page()) return;
  const std::string script = event_delivery_script(handlers, event, payload);
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebView::offer_to_automation() {
  allow_automation(impl_->context, impl_->view, kAutomationName);
}

}  // namespace quorvane::shell::detail

namespace quorvane::shell {

void prepare_web_engine() {
  // WebKit's memory pressure watch wakes the program every few seconds to read /proc/meminfo a
  // byte per read, and the web process to read its own smaps: the largest part of what a hidden
  // window cost. One small page has little to give back under pressure.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

}  // namespace quorvane::shell
