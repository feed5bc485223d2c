/*
 * Follows the cupsd jobs that one print job submitted until all have completed, one has failed, or
 * the bound has passed. Each round runs look on the blocking pool, which asks cupsd once per open
 * job. The first failure's text is kept, that job is cancelled, and every job still open is
 * cancelled and dropped, so follow_verdict returns that failure. Rounds are spaced by an interval
 * that doubles up to its ceiling.
 */
#include "app/job_verdict.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace quorvane::app {
namespace {

namespace cups = platform::cups;

// The jobs to ask about again next round, and the text of the first failure seen in this round.
struct Round {
  std::vector<cups::SubmittedJob> open;
  std::optional<std::string> failed;
};

// One look at every open job, on one kept connection.
Round look(std::vector<cups::SubmittedJob> jobs) {
  Round round;
  for (auto& job : jobs) {
    auto verdict = cups::job_verdict(job);
    // cupsd cannot be asked just now: ask again next round.
    if (!verdict || verdict->state == cups::JobVerdict::State::Open) {
      round.open.push_back(std::move(job));
      continue;
    }
    // Only the first failed job's text is kept and only that job cancelled here; later failures in
    // the same round add nothing.
    if (verdict->state == cups::JobVerdict::State::Failed && !round.failed) {
      round.failed = std::move(verdict->text);
      // A job left waiting on a stopped queue would print once the queue runs again.
      cups::cancel_job(job);
    }
  }
  // Runs after the loop, so it also cancels the jobs that were found open after the failure in
  // this same round.
  if (round.failed) {
    for (const auto& job : round.open) cups::cancel_job(job);
    round.open.clear();
  }
  return round;
}

}  // namespace

async::Task<printing::PrintResult> follow_verdict(
    std::shared_ptr<const platform::cups::SubmittedJobs> jobs, VerdictTimings timings) {
  std::vector<cups::SubmittedJob> open;
  // Only jobs marked sent are followed; with none, the loop never runs and the result is success
  // at once.
  for (auto& job : jobs->list()) {
    if (job.sent) open.push_back(std::move(job));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.bound;
  auto interval = timings.first_look;
  while (!open.empty()) {
    co_await async::sleep_for(interval);
    Round round = co_await async::run_blocking([&open] { return look(std::move(open)); });
    if (round.failed) co_return std::unexpected(printing::PrintError::spooler(*round.failed));
    open = std::move(round.open);
    // The deadline is checked only after a look, so the last look may come after the bound has
    // passed.
    if (!open.empty() && std::chrono::steady_clock::now() >= deadline) {
      core::log::info(core::log::target::kPoller,
                      "{}: Druckauftrag {} nach {} s noch nicht beendet, gilt als gedruckt",
                      open.front().queue, open.front().id,
                      std::chrono::duration_cast<std::chrono::seconds>(timings.bound).count());
      break;
    }
    // With the defaults the looks come after 20, 40, 80, 160, 320 and 500 ms, then every 500 ms.
    interval = std::min(interval * 2, timings.max_interval);
  }
  co_return printing::PrintResult{};
}

}  // namespace quorvane::app
