#include "app/job_verdict.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/notifier.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

namespace cups = platform::cups;

// cupsd prints a queue's jobs in the order it got them, so of the jobs followed on one queue
// only the oldest is asked about; the others wait for their turn without asking. A burst of
// jobs then costs a look or two each instead of a look every interval each.
class QueueTurns {
 public:
  void join(const std::string& queue, int id, std::shared_ptr<async::Notifier> wake) {
    const std::lock_guard lock(mutex_);
    queues_[queue].emplace(id, std::move(wake));
  }
  bool first(const std::string& queue, int id) {
    const std::lock_guard lock(mutex_);
    const auto it = queues_.find(queue);
    return it == queues_.end() || it->second.empty() || it->second.begin()->first >= id;
  }
  // The next job of the queue learns that its turn has come.
  void leave(const std::string& queue, int id) {
    const std::lock_guard lock(mutex_);
    const auto it = queues_.find(queue);
    if (it == queues_.end()) return;
    const bool was_first = !it->second.empty() && it->second.begin()->first == id;
    it->second.erase(id);
    if (it->second.empty()) {
      queues_.erase(it);
    } else if (was_first) {
      it->second.begin()->second->notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<int, std::shared_ptr<async::Notifier>>> queues_;
};

QueueTurns& queue_turns() {
  static QueueTurns turns;
  return turns;
}

// Takes the jobs out of the turns when the follower ends, however it ends.
struct TurnsHeld {
  std::vector<cups::SubmittedJob> jobs;
  ~TurnsHeld() {
    for (const auto& job : jobs) queue_turns().leave(job.queue, job.id);
  }
  void leave_all_but(const std::vector<cups::SubmittedJob>& open) {
    std::erase_if(jobs, [&open](const cups::SubmittedJob& job) {
      const bool still =
          std::any_of(open.begin(), open.end(), [&job](const auto& o) { return o.id == job.id; });
      if (!still) queue_turns().leave(job.queue, job.id);
      return !still;
    });
  }
  // The copies of one job are one follower's: the oldest of them being first is its turn.
  bool my_turn() const {
    return jobs.empty() || std::any_of(jobs.begin(), jobs.end(), [](const cups::SubmittedJob& job) {
             return queue_turns().first(job.queue, job.id);
           });
  }
};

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
    if (verdict->state == cups::JobVerdict::State::Failed && !round.failed) {
      round.failed = std::move(verdict->text);
      // A job left waiting on a stopped queue would print once the queue runs again.
      cups::cancel_job(job);
    }
  }
  if (round.failed) {
    for (const auto& job : round.open) cups::cancel_job(job);
    round.open.clear();
  }
  return round;
}

}  // namespace

async::Task<printing::PrintResult> follow_verdict(
    std::shared_ptr<const platform::cups::SubmittedJobs> jobs, VerdictTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<cups::SubmittedJob> open;
  for (auto& job : jobs->list()) {
    if (job.sent) open.push_back(std::move(job));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.bound;
  auto wake = std::make_shared<async::Notifier>();
  TurnsHeld turns{open};
  for (const auto& job : open) queue_turns().join(job.queue, job.id, wake);
  auto interval = timings.first_look;
  while (!open.empty()) {
    // Until the older jobs of the queue are done; past the bound the job is looked at anyway.
    while (!turns.my_turn() && std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      co_await (wake->notified() || async::sleep_for(left));
      interval = timings.first_look;
    }
    co_await async::sleep_for(interval);
    Round round = co_await async::run_blocking([&open] { return look(std::move(open)); });
    if (round.failed) co_return std::unexpected(printing::PrintError::spooler(*round.failed));
    open = std::move(round.open);
    turns.leave_all_but(open);
    if (!open.empty() && std::chrono::steady_clock::now() >= deadline) {
      core::log::info(core::log::target::kPoller,
                      "{}: Druckauftrag {} nach {} s noch nicht beendet, gilt als gedruckt",
                      open.front().queue, open.front().id,
                      std::chrono::duration_cast<std::chrono::seconds>(timings.bound).count());
      break;
    }
    interval = std::min(interval * 2, timings.max_interval);
  }
  co_return printing::PrintResult{};
}

}  // namespace quorvane::app
