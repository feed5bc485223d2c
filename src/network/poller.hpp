#pragma once
// The job loop of one connected token: heartbeat at once and every period, one long poll at a
// time, every job of a reply acknowledged, printed and reported, a doubling pause after a failed
// poll. The loop never takes the application state's mutexes; what others read of it lies in
// the Poller's shared values, which the handle and the running loop hold together.
//
// Thread: start() and stop() may be called from any thread; the shared values may be read at
// any time (atomics; last_poll only with try_with; the poll health under a short lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "async/notifier.hpp"
#include "async/runtime.hpp"
#include "network/api_client.hpp"
#include "network/job_history.hpp"
#include "network/job_ledger.hpp"
#include "network/poll_job.hpp"
#include "network/recent_jobs.hpp"
#include "network/spooler_wait.hpp"

namespace quorvane::network {

// The loop's durations. The defaults are the product's; tests shorten them.
struct PollerTimings {
  std::chrono::milliseconds heartbeat_period{60000};
  std::uint64_t retry_start_ms = 1000;
  std::uint64_t retry_max_ms = 30000;
  // The pause actually slept is retry_ms times this factor; the logged retry_ms is unchanged,
  // so a test can check the real sequence without sleeping it.
  double retry_sleep_scale = 1.0;
  // A status report that fails on the way or at a service that is away is sent again, after
  // the same doubling pauses as a failed poll, up to this many attempts in all.
  std::uint32_t report_attempts = 5;
  // Waits the pause before a report is sent again; empty: a plain sleep of that long. Tests
  // hold the retry here until they have seen what they need.
  std::function<async::Task<void>(std::chrono::milliseconds)> report_pause;
  // How the jobs of one reply wait for a busy or full spooler, all of them together.
  SpoolerBusyTimings spooler_busy{};
};

// What the printer system still has to say of a print it took: awaited on a task of its own
// while the loop goes on, its error the text the service is told. Empty: the print call's
// success is the outcome.
using PrintVerdict = std::function<async::Task<std::expected<void, std::string>>()>;

// Prints one acknowledged job with all its copies, fetching its content through the client when
// the job carries none. The error is the text the service is told; on success the verdict
// still to be heard. It must not throw; blocking work goes through run_blocking so that the
// loop's worker stays free. It may release the job's content once it has read it, so a large
// document is not held twice while it prints. A spooler that is busy or full is waited for with
// the wait it is given, which the loop lends to all jobs of one reply: while a job pauses there,
// the heartbeats that fall due go out, and a stop (not a retirement) ends the pause.
using JobPrinter = std::function<async::Task<std::expected<PrintVerdict, std::string>>(
    PollJob&, const ApiClient&, SpoolerWait&)>;

// What the polls said lately: the error of the last poll that finished (none when it answered)
// and the local time ("%H:%M:%S") of the last poll that answered. A pass that ends with a
// heartbeat or a stop changes neither.
struct PollHealth {
  std::optional<std::string> last_error;
  std::optional<std::string> last_answered;
};

class Poller {
 public:
  using LastPoll = async::Locked<std::optional<std::string>>;

  // Fresh shared values, running false, nothing started. The ledger, when given, holds every
  // acknowledged job until its outcome is told. `recent` tells the jobs taken lately (shared by
  // the pollers of one program); without it the poller keeps its own in memory.
  Poller(ApiClient client, JobPrinter print, PollerTimings timings = {},
         std::shared_ptr<JobLedger> ledger = nullptr, std::shared_ptr<RecentJobs> recent = nullptr);

  // Where the jobs taken on are recorded for the history view; set before start().
  void record_jobs_in(std::shared_ptr<JobHistory> history) { history_ = std::move(history); }
  // Called after every heartbeat of the loop; it must not block (work of its own goes to a task
  // of its own, so that the loop is back at its poll at once). Set before start().
  using HeartbeatHook = std::function<void()>;
  void after_heartbeat(HeartbeatHook hook) { heartbeat_hook_ = std::move(hook); }

  // Spawns the loop as a detached task unless running is already true.
  void start();
  // running := false, then one wake-up of stop_signal; does not wait for the loop to end. A job
  // waiting for a busy spooler fails with its refusal.
  void stop();
  // Like stop, but the jobs in hand finish as they would have (a wait for the spooler
  // included) and are reported; for a poller that another takes the place of.
  void retire();

  // The loop itself; start() runs it on a copy of this handle. Ends when running is false at
  // the start of a pass or the stop signal wins the wait.
  [[nodiscard]] async::Task<void> run() const;
  // Acknowledge, print and report one job; every outcome is logged, counted or reported. The
  // report waits for the printer system's verdict on a task of its own.
  [[nodiscard]] async::Task<void> process_job(PollJob job, SpoolerWait& wait) const;
  // Acknowledges an entry that names its id but is no readable job, counts it failed and
  // reports it failed with the reader's text, so that it does not stand delivered for good.
  [[nodiscard]] async::Task<void> fail_unreadable(const UnreadableJob& job) const;
  // A job taken within the last day comes again: acknowledged, not printed, and given the
  // status it was given then (none while that one is still in hand).
  [[nodiscard]] async::Task<void> answer_repeat(const PollJob& job,
                                                const std::optional<RecentOutcome>& outcome) const;

  const ApiClient& client() const { return client_; }
  const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }
  const std::shared_ptr<async::Notifier>& stop_signal() const { return stop_signal_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& jobs_completed() const {
    return jobs_completed_;
  }
  const std::shared_ptr<std::atomic<std::uint64_t>>& jobs_failed() const { return jobs_failed_; }
  const std::shared_ptr<LastPoll>& last_poll() const { return last_poll_; }

  // Readers' views: plain loads; last poll through try_with (nullopt also when busy).
  bool is_running() const { return running_->load(); }
  std::uint64_t completed_count() const { return jobs_completed_->load(); }
  std::uint64_t failed_count() const { return jobs_failed_->load(); }
  std::optional<std::string> try_last_poll() const;
  PollHealth poll_health() const;

 private:
  ApiClient client_;
  JobPrinter print_;
  PollerTimings timings_;
  std::shared_ptr<JobLedger> ledger_;
  std::shared_ptr<std::atomic<bool>> running_;
  // Set by stop(), not by retire(): a spooler wait ends.
  std::shared_ptr<std::atomic<bool>> ends_waits_;
  std::shared_ptr<async::Notifier> stop_signal_;
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_completed_;
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_failed_;
  std::shared_ptr<LastPoll> last_poll_;
  std::shared_ptr<RecentJobs> recent_;
  // Held only to copy or replace the record, never across a wait.
  struct SharedHealth {
    std::mutex mutex;
    PollHealth health;
  };
  std::shared_ptr<SharedHealth> health_;

  // Counts, logs and reports the outcome, once the verdict is in, unless it was told already.
  static async::Task<void> tell(Poller self, std::string job_id,
                                std::expected<PrintVerdict, std::string> printed);
  std::shared_ptr<JobHistory> history_;
  HeartbeatHook heartbeat_hook_;
};

}  // namespace quorvane::network
