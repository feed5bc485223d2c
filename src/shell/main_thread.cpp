#include "shell/main_thread.hpp"

#include <glib.h>

#include <exception>
#include <memory>
#include <thread>

#include "core/log.hpp"

namespace quorvane::shell {
namespace {

// Static initialisation runs on the thread that starts the process, before main().
const std::thread::id kMainThread = std::this_thread::get_id();

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    core::log::error(core::log::target::kShell, "Main-thread task failed: {}", e.what());
  } catch (...) {
    core::log::error(core::log::target::kShell, "Main-thread task failed");
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke: invoke runs at once when called on the
  // owning thread, which would let an answer re-enter the code that is still giving it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)),
                        delete_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() { return std::this_thread::get_id() == kMainThread; }

}  // namespace quorvane::shell
