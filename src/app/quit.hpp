#pragma once
// A quit that drops no job: polling stops at once, the jobs in hand get a bound to finish and be
// reported, and whatever is still open then is cancelled at cupsd and reported failed.

#include <chrono>
#include <memory>

#include "app/app_state.hpp"
#include "app/job_journal.hpp"
#include "async/runtime.hpp"

namespace quorvane::app {

inline constexpr std::chrono::seconds kQuitBound{20};

// Returns once every job in hand has been told, at the latest after `bound` and the reports of
// the jobs it had to cancel.
[[nodiscard]] async::Task<void> finish_jobs_in_hand(PollerListHandle pollers,
                                                    std::shared_ptr<JobJournal> journal,
                                                    std::chrono::milliseconds bound = kQuitBound);

}  // namespace quorvane::app
