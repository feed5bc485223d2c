// Test builds only: lets WebKitWebDriver start a session on our main window.
#include <webkit2/webkit2.h>

#include <string>

#include "core/log.hpp"
#include "shell/automation.hpp"

namespace quorvane::shell::detail {
namespace {

struct Offer {
  WebKitWebView* view;
  std::string name;
};

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Offer*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, offer->name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), offer);
  core::log::info(core::log::target::kShell, "WebDriver session started");
}

}  // namespace

bool automation_allowed() { return true; }

void allow_automation(void* context, void* view, const char* app_name) {
  auto* ctx = static_cast<WebKitWebContext*>(context);
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  // Lives as long as the context, which lives until the process ends.
  auto* offer = new Offer{static_cast<WebKitWebView*>(view), app_name};
  g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), offer);
}

}  // namespace quorvane::shell::detail
