#pragma once
// Update check, periodic checker, and the two update commands, on the updater of src/update.
//
// The shell's parts come in through UpdateEnv, so this file needs neither GTK nor the command
// table. Thread: every function here is a task on the async runtime; `emit` and `notify` may be
// called from any thread, the progress events from the HTTP engine thread (they must only
// queue the event); `exit_process` is called from a runtime worker.

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "update/updater.hpp"

namespace quorvane::app {

// What the web UI learns of an available update.
struct UpdateInfo {
  std::string version;
  std::string notes;                // empty when the update has none
  std::optional<std::string> date;  // the publication time as update::release_time_text
};

// {"version": ..., "notes": ..., "date": ... or null}, in this order.
boost::json::value to_json(const UpdateInfo& info);
UpdateInfo update_info(const update::Update& update);

inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";

struct UpdateEnv {
  // Obtains the updater anew for each check (settings from the application manifest).
  std::function<std::expected<std::shared_ptr<update::Updater>, std::string>()> obtain_updater;
  // Sends an event to every listener of the web UI; a failure is the sender's to drop.
  std::function<void(std::string_view event, boost::json::value payload)> emit;
  std::function<void(std::string_view title, std::string_view body)> notify;
  // Ends the process with this code after the installer has started (the shell's clean-up runs).
  std::function<void(int code)> exit_process;
  // The program's own command-line arguments, without its path; the installer gets them.
  std::vector<std::string> program_args;
  // The program users start (this process may be its desktop half) and the log folder, which the
  // installer is told.
  std::filesystem::path executable;
  std::filesystem::path log_folder;
  std::chrono::milliseconds start_delay{3000};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
};

// One check: logs, emits "update-available" and notifies when an update exists. The update's
// info, nullopt for none, or the error text.
async::Task<std::expected<std::optional<UpdateInfo>, std::string>> check_for_update(
    std::shared_ptr<const UpdateEnv> env);

// Checks after the start delay, then at every tick of a timer with the period `interval`
// started when that check ended (its first tick, which is due at once, runs no check). Never
// returns; ends only when cancelled.
async::Task<void> run_update_checker(std::shared_ptr<const UpdateEnv> env);

// The command: the UpdateInfo as JSON, null when there is no update, or the error text.
async::Task<std::expected<boost::json::value, std::string>> check_for_update_manual(
    std::shared_ptr<const UpdateEnv> env);

// The command: checks anew (silently), downloads with "update-progress" events, verifies and
// hands over to the installer. The process normally ends inside; null when exit_process
// returns (tests), else the error text.
async::Task<std::expected<boost::json::value, std::string>> install_update(
    std::shared_ptr<const UpdateEnv> env);

}  // namespace quorvane::app
