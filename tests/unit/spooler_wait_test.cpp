// The pauses of a run of busy refusals: doubling to the cap, cut short at the limit, none past
// it, and a fresh run after the spooler took a document.

#include "network/spooler_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace quorvane::network {
namespace {

using namespace std::chrono_literals;
using Clock = SpoolerBackoff::Clock;

// The pauses given for refusals at these offsets from the first one.
std::vector<std::optional<Clock::duration>> pauses_at(SpoolerBackoff& backoff, Clock::time_point t0,
                                                      const std::vector<Clock::duration>& offsets) {
  std::vector<std::optional<Clock::duration>> pauses;
  for (const auto offset : offsets) pauses.push_back(backoff.next_pause(t0 + offset));
  return pauses;
}

TEST(SpoolerBackoff, PausesDoubleToTheCapAndEndAtTheLimit) {
  const SpoolerBusyTimings timings{.first_pause = 10ms, .max_pause = 40ms, .limit = 100ms};
  SpoolerBackoff backoff(timings);
  const auto t0 = Clock::now();
  using P = std::optional<Clock::duration>;
  // 10, 20, 40, then the cap; the pause that would pass the limit ends at it; none after.
  EXPECT_EQ(pauses_at(backoff, t0, {0ms, 10ms, 30ms, 70ms, 100ms, 150ms}),
            (std::vector<P>{10ms, 20ms, 40ms, 30ms, std::nullopt, std::nullopt}));

  // The spooler took a job: the next refusal starts a new run with the whole limit.
  backoff.reset();
  const auto t1 = t0 + 1s;
  EXPECT_EQ(pauses_at(backoff, t1, {0ms, 10ms}), (std::vector<P>{10ms, 20ms}));
}

TEST(SpoolerBackoff, NoLimitMeansNoPause) {
  SpoolerBackoff backoff({.first_pause = 10ms, .max_pause = 40ms, .limit = 0ms});
  EXPECT_EQ(backoff.next_pause(Clock::now()), std::nullopt);
}

}  // namespace
}  // namespace quorvane::network
