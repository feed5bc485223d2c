/*
 * Ends the job work for a quit. The pollers are retired first, so no new job arrives. Then the
 * journal's count of jobs in hand is polled every 20 ms until it reaches zero or the bound passes.
 * Past the bound, each unclaimed job has its cupsd jobs cancelled and is reported failed with
 * kCancelledByQuit. A job whose report succeeds is then marked reported.
 */
#include "app/quit.hpp"

#include <string>

#include "app/connect.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

constexpr auto kTarget = core::log::target::kLib;
constexpr std::chrono::milliseconds kLook{20};

// Checks the count before the clock, so an empty journal returns true even once the deadline has
// passed.
async::Task<bool> wait_until_told(const JobJournal& journal,
                                  std::chrono::steady_clock::time_point deadline) {
  while (journal.in_hand() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await async::sleep_for(kLook);
  }
  co_return true;
}

}  // namespace

async::Task<void> finish_jobs_in_hand(PollerListHandle pollers, std::shared_ptr<JobJournal> journal,
                                      std::chrono::milliseconds bound) {
  co_await retire_all_pollers(pollers);
  if (!journal) co_return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (const auto in_hand = journal->in_hand(); in_hand > 0) {
    core::log::info(kTarget, "Beenden: {} Auftrag/Aufträge in Arbeit, bis zu {} s Zeit", in_hand,
                    std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  }
  if (co_await wait_until_told(*journal, deadline)) co_return;

  // claim_all returns only jobs that no ledger has claimed; the claimed ones are already being
  // told, and the final short wait covers them.
  for (auto& job : journal->claim_all()) {
    if (job.cups_jobs) {
      co_await async::run_blocking([&job] {
        for (const auto& submitted : job.cups_jobs->list()) platform::cups::cancel_job(submitted);
      });
    }
    const std::string message(kCancelledByQuit);
    core::log::error(core::log::target::kPoller, "Job {} fehlgeschlagen: {}", job.job_id, message);
    if (auto reported = co_await job.client.report_status(job.job_id, false, message); !reported) {
      core::log::error(core::log::target::kPoller, "Status-Report fehlgeschlagen: {}",
                       reported.error().to_string());
      // A failed report leaves the job in the journal file, so the next start reports it failed
      // through report_left_jobs.
      continue;
    }
    // reported rewrites the journal file, which blocks, so it runs on the blocking pool.
    co_await async::run_blocking([&] { journal->reported(job.job_id); });
  }
  // Reports that were on their way when the bound passed get a moment more.
  co_await wait_until_told(*journal, std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

}  // namespace quorvane::app
