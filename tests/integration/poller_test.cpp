// The job loop against the dev service: the order of its passes, what ends a pass, the
// heartbeat grid and the back-off after failed polls. Durations are shortened where a case
// would otherwise take minutes; the logged back-off values stay the product's.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::E2eOptions;
using testing::kE2eToken;

// The poller's own lines, in order.
std::vector<std::string> loop_lines(const testing::CaptureLogger& log) {
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.target == core::log::target::kPoller) lines.push_back(line.message);
  }
  return lines;
}

// The lines that say how each pass went, in order, without the job processing's.
std::vector<std::string> pass_lines(const testing::CaptureLogger& log) {
  std::vector<std::string> lines;
  for (auto& line : loop_lines(log)) {
    if (line.starts_with("Poller: Starte Poll #") || line.starts_with("Poll #") ||
        line == "Heartbeat senden..." || line.starts_with("Poll-Fehler: ") ||
        line == "Poller stop signal empfangen" || line == "Poller: running=false, breche ab" ||
        line.starts_with("Quorvane Poller gestoppt")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The pause of every back-off line from the first `from` lines on, in order.
std::vector<std::string> retry_values(const testing::CaptureLogger& log, std::size_t from = 0) {
  static const std::regex kRetry(R"(^Poll-Fehler: .* \(Retry in (\d+)ms\)$)");
  std::vector<std::string> values;
  const auto lines = loop_lines(log);
  for (auto i = std::min(from, lines.size()); i < lines.size(); ++i) {
    const auto& line = lines[i];
    std::smatch match;
    if (std::regex_match(line, match, kRetry)) values.push_back(match[1]);
  }
  return values;
}

class PollerLoop : public ::testing::Test {
 protected:
  explicit PollerLoop(std::chrono::milliseconds hold = 20s)
      : e2e_(E2eOptions{{std::string(kE2eToken)}, hold}) {}
  void SetUp() override { ASSERT_TRUE(e2e_.ready()) << e2e_.reason(); }

  E2eFixture e2e_;
};

// A service that answers every poll at once.
class PollerAgainstEagerService : public PollerLoop {
 protected:
  PollerAgainstEagerService() : PollerLoop(0ms) {}
};

TEST_F(PollerAgainstEagerService, FirstPassIsAHeartbeatThenPollsFollowBackToBack) {
  auto poller = e2e_.start_poller();
  ASSERT_TRUE(e2e_.log().wait_for("Poll #4: 0 Jobs empfangen", 10s));
  const auto lines = pass_lines(e2e_.log());
  const std::vector<std::string> expected = {"Poller: Starte Poll #1", "Heartbeat senden...",
                                             "Poller: Starte Poll #2", "Poll #2: 0 Jobs empfangen",
                                             "Poller: Starte Poll #3", "Poll #3: 0 Jobs empfangen",
                                             "Poller: Starte Poll #4", "Poll #4: 0 Jobs empfangen"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(loop_lines(e2e_.log()).front(), "Quorvane Poller gestartet");
  // The tick due at once wins before any poll request went out.
  const auto requests = e2e_.service().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/api/quorvane/client/heartbeat");

  // last_poll is the local time at which the latest pass began.
  // A try finds the mutex busy while a pass replaces the text; back-to-back passes do that often.
  std::optional<std::string> last;
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return (last = poller.try_last_poll()).has_value(); }, 5s));
  EXPECT_TRUE(std::regex_match(*last, std::regex(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$)"))) << *last;

  // A second start on a running poller starts no second loop.
  poller.start();
  ASSERT_TRUE(e2e_.log().wait_for("Poll #8: 0 Jobs empfangen", 10s));
  EXPECT_EQ(e2e_.log().count("Quorvane Poller gestartet"), 1u);
}

TEST_F(PollerAgainstEagerService, BackOffDoublesToThirtySecondsAndASuccessfulPollResetsIt) {
  // A token the service does not know: every poll is answered 401.
  auto poller = e2e_.start_poller("unknown-token");
  ASSERT_TRUE(e2e_.log().wait_for("(Retry in 30000ms)", 10s));
  ASSERT_TRUE(E2eFixture::wait_until([&] { return retry_values(e2e_.log()).size() >= 7; }, 10s));
  const auto values = retry_values(e2e_.log());
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 7),
            (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
  EXPECT_TRUE(e2e_.log().contains("Poll-Fehler: Invalid token (Retry in 1000ms)"));
  EXPECT_EQ(poller.failed_count(), 0u);
  EXPECT_TRUE(poller.is_running());

  // Let the token in: one answered poll brings the next failure back to 1000.
  e2e_.service().add_token("unknown-token");
  ASSERT_TRUE(e2e_.log().wait_for("Jobs empfangen", 10s));
  const auto mark = loop_lines(e2e_.log()).size();
  testing::Fault fault;
  fault.endpoint = "poll";
  fault.count = 2;
  fault.status = 503;
  fault.body = "Wartung";
  e2e_.service().inject_fault(fault);
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return retry_values(e2e_.log(), mark).size() >= 2; }, 10s));
  EXPECT_EQ(retry_values(e2e_.log(), mark), (std::vector<std::string>{"1000", "2000"}));
  EXPECT_TRUE(e2e_.log().contains("Poll-Fehler: Server error (503): Wartung (Retry in 1000ms)"));
}

TEST_F(PollerAgainstEagerService, StopDuringAPauseWaitsForThePauseToEnd) {
  auto timings = testing::quick_timings();
  timings.retry_sleep_scale = 0.3;  // the first pause is 300 ms
  auto poller = e2e_.start_poller("unknown-token", timings);
  ASSERT_TRUE(e2e_.log().wait_for("Poll-Fehler: ", 10s));
  poller.stop();
  ASSERT_TRUE(e2e_.log().wait_for("Quorvane Poller gestoppt", 10s));

  const auto lines = pass_lines(e2e_.log());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"Poller: running=false, breche ab",
                                      "Quorvane Poller gestoppt (nach 2 polls)"}));
  EXPECT_EQ(retry_values(e2e_.log()).size(), 1u);
  EXPECT_FALSE(poller.is_running());
}

// A service that holds polls open.
using PollerAgainstHoldingService = PollerLoop;

TEST_F(PollerAgainstHoldingService, StopDuringAHeldPollEndsTheLoopAtOnce) {
  auto poller = e2e_.start_poller();
  ASSERT_TRUE(e2e_.log().wait_for("Poller: Starte Poll #2", 10s));
  ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));
  poller.stop();
  ASSERT_TRUE(e2e_.log().wait_for("Quorvane Poller gestoppt", 5s));
  const auto lines = pass_lines(e2e_.log());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Poller: Starte Poll #1", "Heartbeat senden...", "Poller: Starte Poll #2",
                       "Poller stop signal empfangen", "Quorvane Poller gestoppt (nach 2 polls)"}));
  EXPECT_FALSE(poller.is_running());
}

TEST_F(PollerAgainstHoldingService, HeartbeatTickAbandonsTheHeldPoll) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = 1s;
  auto poller = e2e_.start_poller(kE2eToken, timings);
  ASSERT_TRUE(e2e_.log().wait_for("Poller: Starte Poll #3", 10s));
  ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));

  const auto lines = pass_lines(e2e_.log());
  const std::vector<std::string> expected = {"Poller: Starte Poll #1", "Heartbeat senden...",
                                             "Poller: Starte Poll #2", "Heartbeat senden...",
                                             "Poller: Starte Poll #3"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  std::vector<std::string> targets;
  for (const auto& request : e2e_.service().requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/api/quorvane/client/heartbeat", "/api/quorvane/client/poll",
                         "/api/quorvane/client/heartbeat", "/api/quorvane/client/poll"}));

  // The new poll works: a job enqueued now is answered by it.
  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = "^XA^XZ";
  const auto id = e2e_.enqueue(draft);
  ASSERT_TRUE(e2e_.wait_for_status(id));
  EXPECT_TRUE(e2e_.log().contains(": 1 Jobs empfangen"));
}

// The service counts a reply's jobs as handed over once it sends them: a tick that falls due
// while a reply arrives must not abandon it. The heartbeat goes out once the reply is in, while
// its job prints.
TEST_F(PollerAgainstHoldingService, HeartbeatDueWhileAReplyArrivesWaitsForIt) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = 1s;
  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = testing::incompressible_bytes(150 * 1024);
  const auto id = e2e_.enqueue(draft);
  // About 200 KB of reply at 48 KiB a second take four seconds: ticks fall due while it arrives.
  e2e_.service().inject_fault(testing::Fault::trickle("poll", 48 * 1024));
  auto poller = e2e_.start_poller(kE2eToken, timings);

  const auto status = e2e_.wait_for_status(id, 30s);
  ASSERT_TRUE(status) << "the job of the reply was lost";
  EXPECT_EQ(status->status, "completed");
  std::vector<std::string> targets;
  for (const auto& request : e2e_.service().requests()) targets.push_back(request.target);
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 3),
            (std::vector<std::string>{"/api/quorvane/client/heartbeat", "/api/quorvane/client/poll",
                                      "/api/quorvane/client/jobs/" + id + "/ack"}));
  // The report follows cupsd's verdict, on its own: the loop goes on meanwhile.
  EXPECT_NE(
      std::find(targets.begin() + 3, targets.end(), "/api/quorvane/client/jobs/" + id + "/status"),
      targets.end());
  EXPECT_TRUE(E2eFixture::wait_until(
      [&] {
        const auto requests = e2e_.service().requests();
        return std::any_of(requests.begin() + 3, requests.end(), [](const auto& request) {
          return request.target == "/api/quorvane/client/heartbeat";
        });
      },
      10s));
  EXPECT_EQ(poller.completed_count(), 1u);
}

TEST_F(PollerAgainstHoldingService, TicksMissedDuringABatchCatchUpOnePerPass) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = 400ms;
  // The acknowledgement keeps the loop busy for 1300 ms: across three ticks at least, wherever
  // on the grid the batch begins.
  testing::Fault slow_ack;
  slow_ack.endpoint = "ack";
  slow_ack.delay = 1300ms;
  e2e_.service().inject_fault(slow_ack);
  auto poller = e2e_.start_poller(kE2eToken, timings);
  ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));

  // Whichever poll takes the job (on a slow machine a tick may end the held one first).
  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = "^XA^XZ";
  const auto id = e2e_.enqueue(draft);
  ASSERT_TRUE(e2e_.wait_for_status(id));

  // Once the acknowledgement is in, each missed tick sends its heartbeat, back to back (while the
  // job prints, then as passes of their own) and no poll; the next poll comes once the grid has
  // caught up. The report, sent on its own once cupsd has printed the job, may come in between.
  const std::string heartbeat = "/api/quorvane/client/heartbeat";
  const std::string ack = "/api/quorvane/client/jobs/" + id + "/ack";
  const std::string status = "/api/quorvane/client/jobs/" + id + "/status";
  std::size_t caught_up = 0;
  const auto caught_up_then_polled = [&] {
    const auto requests = e2e_.service().requests();
    auto it = std::find_if(requests.begin(), requests.end(),
                           [&](const auto& request) { return request.target == ack; });
    if (it == requests.end()) return false;
    caught_up = 0;
    for (++it; it != requests.end() && (it->target == heartbeat || it->target == status); ++it) {
      if (it->target == heartbeat) ++caught_up;
    }
    return it != requests.end();
  };
  ASSERT_TRUE(E2eFixture::wait_until(caught_up_then_polled, 10s));
  EXPECT_GE(caught_up, 3u) << "only " << caught_up << " heartbeat(s) back to back after the ack";
  EXPECT_EQ(poller.completed_count(), 1u);
}

}  // namespace
}  // namespace quorvane
