#pragma once
// The printer system's verdict on the jobs that one print job handed to cupsd: followed until
// each has completed, one of them failed (aborted, cancelled, stopped, or left on a stopped
// queue), or the bound has passed, after which the job counts as printed: it is in the queue
// and nothing has gone wrong.

#include <chrono>
#include <memory>

#include "async/runtime.hpp"
#include "platform/cups_client.hpp"
#include "printing/print_error.hpp"

namespace quorvane::app {

inline constexpr std::chrono::seconds kVerdictBound{60};

struct VerdictTimings {
  std::chrono::milliseconds first_look{20};
  std::chrono::milliseconds max_interval{500};
  std::chrono::milliseconds bound = kVerdictBound;
};

// Success when every job that reached cupsd completed (or the bound passed); otherwise the
// first failure, as a spooler error with cupsd's words. The jobs still open after a failure are
// cancelled, so that nothing prints after the failure was told.
async::Task<printing::PrintResult> follow_verdict(
    std::shared_ptr<const platform::cups::SubmittedJobs> jobs, VerdictTimings timings = {});

}  // namespace quorvane::app
