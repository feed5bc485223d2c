/*
 * Runs update checks and the two update commands on an updater obtained anew from UpdateEnv for
 * each call. check_for_update is the shared core: it logs, and for a found update it emits the
 * event and sends a notification, both through wrappers that swallow exceptions.
 * run_update_checker and check_for_update_manual call it, and the latter turns its result into
 * JSON. install_update checks again without those side effects, streams download progress as
 * events and hands over to the installer.
 */
#include "app/updates.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>

#include "async/periodic_timer.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

namespace json = boost::json;

// Emission and notification failures are dropped: the check's outcome does not depend on them.
void emit_quietly(const UpdateEnv& env, std::string_view event, json::value payload) {
  // A missing emit callable is skipped, and any exception is swallowed, so a failing listener
  // cannot turn a found update into an error.
  if (!env.emit) return;
  try {
    env.emit(event, std::move(payload));
  } catch (...) {
  }
}

void notify_quietly(const UpdateEnv& env, std::string_view title, std::string_view body) {
  if (!env.notify) return;
  try {
    env.notify(title, body);
  } catch (...) {
  }
}

std::expected<std::shared_ptr<update::Updater>, std::string> obtain(const UpdateEnv& env) {
  // Without an obtain_updater callable, every check and install fails with this text.
  if (!env.obtain_updater) return std::unexpected(std::string("Updater nicht verfügbar"));
  return env.obtain_updater();
}

}  // namespace

json::value to_json(const UpdateInfo& info) {
  json::object object;
  object["version"] = info.version;
  object["notes"] = info.notes;
  // The key is always written: null when there is no date.
  object["date"] = info.date ? json::value(*info.date) : json::value(nullptr);
  return object;
}

UpdateInfo update_info(const update::Update& update) {
  UpdateInfo info;
  info.version = update.version;
  // No notes become an empty string, not null.
  info.notes = update.notes.value_or("");
  if (update.date) info.date = update::release_time_text(*update.date);
  return info;
}

async::Task<std::expected<std::optional<UpdateInfo>, std::string>> check_for_update(
    std::shared_ptr<const UpdateEnv> env) {
  auto updater = obtain(*env);
  // There are three outcomes: an error (updater or check, logged as a warning), nullopt when
  // already current, or the found update.
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto found = co_await (*updater)->check();
  if (!found) {
    core::log::warn(core::log::target::kLib, "Update-Check fehlgeschlagen: {}", found.error());
    co_return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    core::log::debug(core::log::target::kLib, "Update-Check: bereits aktuell");
    co_return std::optional<UpdateInfo>();
  }
  UpdateInfo info = update_info(**found);
  core::log::info(core::log::target::kLib, "Update verfuegbar: {}", info.version);
  emit_quietly(*env, kUpdateAvailableEvent, to_json(info));
  notify_quietly(*env, "Quorvane-Update verfuegbar",
                 fmt::format("Version {} kann installiert werden.", info.version));
  co_return std::optional<UpdateInfo>(std::move(info));
}

async::Task<void> run_update_checker(std::shared_ptr<const UpdateEnv> env) {
  // With the defaults the first check runs 3 s after start.
  co_await async::sleep_for(env->start_delay);
  // Results are dropped: the check has logged what there is to log.
  (void)co_await check_for_update(env);
  async::PeriodicTimer timer(co_await boost::asio::this_coro::executor, env->interval);
  // With the default interval, a check runs at 3 s, this immediate tick is consumed, and the next
  // check follows six hours after the first one ended.
  co_await timer.tick();  // due at once; the check above stands for it
  for (;;) {
    co_await timer.tick();
    (void)co_await check_for_update(env);
  }
}

async::Task<std::expected<json::value, std::string>> check_for_update_manual(
    std::shared_ptr<const UpdateEnv> env) {
  auto result = co_await check_for_update(env);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // No update becomes JSON null; an error text passes through unchanged.
  if (!*result) co_return json::value(nullptr);
  co_return to_json(**result);
}

async::Task<std::expected<json::value, std::string>> install_update(
    std::shared_ptr<const UpdateEnv> env) {
  auto updater = obtain(*env);
  if (!updater) co_return std::unexpected(std::move(updater.error()));
  auto found = co_await (*updater)->check();
  if (!found) co_return std::unexpected(std::move(found.error()));
  // At install time a missing update is an error, not null. This check emits no "update-available"
  // and sends no notification.
  if (!*found) co_return std::unexpected(std::string("Kein Update verfuegbar"));

  // The counter of this call; chunks arrive one after another on the engine thread.
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto on_chunk = [env, downloaded](std::size_t length, std::optional<std::uint64_t> total) {
    // fetch_add returns the earlier value, so length is added again. For chunks of 100 and 50, the
    // events carry downloaded 100, then 150.
    const std::uint64_t so_far = downloaded->fetch_add(length) + length;
    json::object progress;
    progress["downloaded"] = so_far;
    // The total is null when the download size is unknown.
    progress["total"] = total ? json::value(*total) : json::value(nullptr);
    emit_quietly(*env, kUpdateProgressEvent, std::move(progress));
  };
  auto on_finish = [] {
    core::log::info(core::log::target::kLib, "Update-Download abgeschlossen, starte Installation");
  };
  const update::HandOver hand_over{env->program_args, env->exit_process, env->executable,
                                   env->log_folder};
  auto installed =
      co_await (*updater)->download_and_install(**found, on_chunk, on_finish, hand_over);
  if (!installed) {
    core::log::warn(core::log::target::kLib, "Update-Installation fehlgeschlagen: {}",
                    installed.error());
    co_return std::unexpected(std::move(installed.error()));
  }
  // Reached only when exit_process returned: the installer runs and starts the new version.
  core::log::info(core::log::target::kLib, "Update installiert, App startet jetzt neu");
  co_return json::value(nullptr);
}

}  // namespace quorvane::app
