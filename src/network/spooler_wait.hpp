#pragma once
// How a print job waits for a spooler that turns it away because it is busy or full (too many
// active jobs, a job limit of the queue or the user), or that does not answer at all (not
// running, hung) before it has the job: it asks again after pauses that double from
// first_pause up to max_pause. The limit belongs to a run of refusals, not to one job: it
// counts from the first refusal since the spooler last took a document, so once the spooler has
// refused for the limit, every job after it fails at once with the spooler's text until the
// spooler takes one again.

#include <chrono>
#include <functional>
#include <optional>

#include "async/runtime.hpp"

namespace quorvane::network {

struct SpoolerBusyTimings {
  std::chrono::milliseconds first_pause{10};
  std::chrono::milliseconds max_pause{500};
  std::chrono::milliseconds limit{120000};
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
  // After a refusal: true once the pause is over and the spooler may be asked again; false, at
  // once or when the pause is cut short, when the job is to fail with the refusal.
  [[nodiscard]] virtual async::Task<bool> pause() = 0;
  // The spooler took a document.
  virtual void accepted() = 0;
  // Whether a spooler that does not answer is waited for like a busy one.
  [[nodiscard]] virtual bool waits_while_unanswered() const = 0;
  // Runs a print call on the blocking pool, to its end; what the caller owes meanwhile (the
  // heartbeats that fall due) is done while it runs.
  [[nodiscard]] virtual async::Task<void> run_blocking(const std::function<void()>& call) = 0;
  // True once the job's remaining copies are not to be printed (the loop was stopped).
  [[nodiscard]] virtual bool stopping() const { return false; }
};

// Pauses that are plain timer waits, for callers with nothing else to do meanwhile. Someone is
// waiting for the answer (the test page): a spooler that does not answer fails at once.
class SleepingSpoolerWait final : public SpoolerWait {
 public:
  explicit SleepingSpoolerWait(SpoolerBusyTimings timings = {.limit = std::chrono::seconds(60)})
      : backoff_(timings) {}
  async::Task<bool> pause() override;
  void accepted() override { backoff_.reset(); }
  bool waits_while_unanswered() const override { return false; }
  async::Task<void> run_blocking(const std::function<void()>& call) override;

 private:
  SpoolerBackoff backoff_;
};

}  // namespace quorvane::network
