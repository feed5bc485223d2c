#pragma once
// How a print job waits for a spooler that turns it away because it is busy or full (too many
// active jobs, a job limit of the queue or the user): it asks again after pauses that double
// from first_pause up to max_pause. The limit belongs to a run of refusals, not to one job: it
// counts from the first refusal since the spooler last took a document, so once the spooler has
// refused for the limit, every job after it fails at once with the spooler's text until the
// spooler takes one again.

#include <chrono>
#include <optional>

#include "async/runtime.hpp"

namespace quorvane::network {

struct SpoolerBusyTimings {
  std::chrono::milliseconds first_pause{10};
  std::chrono::milliseconds max_pause{500};
  std::chrono::milliseconds limit{60000};
};

// The pauses and the limit of one run of refusals; the clock is passed in.
class SpoolerBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SpoolerBackoff(SpoolerBusyTimings timings) : timings_(timings) {}

  // After a refusal at `now`: the pause before asking again, shortened to end at the limit;
  // nullopt once the refusals have lasted the limit.
  std::optional<Clock::duration> next_pause(Clock::time_point now);
  // The spooler took a document: the next refusal starts a new run.
  void reset() { since_.reset(); }

 private:
  SpoolerBusyTimings timings_;
  std::optional<Clock::time_point> since_;
  Clock::duration pause_{};
};

// What the print step waits with. Used by one task at a time.
class SpoolerWait {
 public:
  virtual ~SpoolerWait() = default;
  // After a busy refusal: true once the pause is over and the spooler may be asked again;
  // false, at once or when the pause is cut short, when the job is to fail with the refusal.
  [[nodiscard]] virtual async::Task<bool> pause() = 0;
  // The spooler took a document.
  virtual void accepted() = 0;
};

// Pauses that are plain timer waits, for callers with nothing else to do meanwhile.
class SleepingSpoolerWait final : public SpoolerWait {
 public:
  explicit SleepingSpoolerWait(SpoolerBusyTimings timings = {}) : backoff_(timings) {}
  async::Task<bool> pause() override;
  void accepted() override { backoff_.reset(); }

 private:
  SpoolerBackoff backoff_;
};

}  // namespace quorvane::network
