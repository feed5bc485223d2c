// The job loop against the dev service: the order of its passes, what ends a pass, the
// heartbeat grid and the back-off after failed polls. Durations are shortened where a case
// would otherwise take minutes; the logged back-off values stay the product's.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/job_printing.hpp"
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

// The pause of every line that follows an empty poll answered at once, in order.
std::vector<std::string> empty_pause_values(const testing::CaptureLogger& log,
                                            std::size_t from = 0) {
  static const std::regex kPause(R"(^Leerer Poll sofort beantwortet: Pause (\d+)ms$)");
  std::vector<std::string> values;
  const auto lines = loop_lines(log);
  for (auto i = std::min(from, lines.size()); i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, kPause)) values.push_back(match[1]);
  }
  return values;
}

// No service can make the loop spin: each empty poll answered at once is followed by a pause that
// doubles to the back-off ceiling, and a reply with jobs brings it back to the start.
TEST_F(PollerAgainstEagerService, EmptyPollsAnsweredAtOncePauseWithADoublingDelay) {
  auto poller = e2e_.start_poller();
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return empty_pause_values(e2e_.log()).size() >= 7; }, 20s));
  auto values = empty_pause_values(e2e_.log());
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 7),
            (std::vector<std::string>{"1000", "2000", "4000", "8000", "16000", "30000", "30000"}));
  // One pause per empty reply: the pause lines keep pace with the answered polls.
  const auto answered = e2e_.log().count(": 0 Jobs empfangen");
  EXPECT_LE(answered, empty_pause_values(e2e_.log()).size() + 1);

  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = "^XA^XZ";
  const auto id = e2e_.enqueue(draft);
  ASSERT_TRUE(e2e_.wait_for_status(id));
  const auto lines = loop_lines(e2e_.log());
  const auto mark = static_cast<std::size_t>(
      std::find_if(lines.begin(), lines.end(),
                   [](const auto& line) { return line.ends_with(": 1 Jobs empfangen"); }) -
      lines.begin());
  ASSERT_LT(mark, lines.size());
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return empty_pause_values(e2e_.log(), mark).size() >= 2; }, 20s));
  values = empty_pause_values(e2e_.log(), mark);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 2),
            (std::vector<std::string>{"1000", "2000"}));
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
// while a reply arrives must not abandon it, nor wait for it. Its heartbeat goes out beside the
// arriving reply, on the tick's time.
TEST_F(PollerAgainstHoldingService, HeartbeatDueWhileAReplyArrivesGoesOutBesideIt) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = 1s;
  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = testing::incompressible_bytes(150 * 1024);
  const auto id = e2e_.enqueue(draft);
  // About 200 KB of reply at 32 KiB a second take six seconds: ticks fall due while it arrives.
  e2e_.service().inject_fault(testing::Fault::trickle("poll", 32 * 1024));
  auto poller = e2e_.start_poller(kE2eToken, timings);

  const auto status = e2e_.wait_for_status(id, 30s);
  ASSERT_TRUE(status) << "the job of the reply was lost";
  EXPECT_EQ(status->status, "completed");
  std::vector<std::string> targets;
  for (const auto& request : e2e_.service().requests()) targets.push_back(request.target);
  const std::string heartbeat = "/api/quorvane/client/heartbeat";
  const auto poll = std::find(targets.begin(), targets.end(), "/api/quorvane/client/poll");
  const auto ack =
      std::find(targets.begin(), targets.end(), "/api/quorvane/client/jobs/" + id + "/ack");
  ASSERT_NE(poll, targets.end());
  ASSERT_NE(ack, targets.end());
  EXPECT_EQ(targets.front(), heartbeat);
  // Every request between the poll and its job's acknowledgement is a heartbeat sent while the
  // reply arrived; a reply of six seconds on a one-second grid leaves room for three at least.
  EXPECT_TRUE(std::all_of(poll + 1, ack, [&](const auto& target) { return target == heartbeat; }));
  EXPECT_GE(std::distance(poll, ack) - 1, 3) << "heartbeats held back by the arriving reply";
  EXPECT_EQ(poller.completed_count(), 1u);
}

// A reply that trickles without end neither holds the heartbeats back nor the token for good:
// it is dropped at its time bound and the poll is tried again.
TEST_F(PollerAgainstHoldingService, EndlessReplyIsDroppedAndThePollRetried) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = 1s;
  auto settings = e2e_.http_settings();
  settings.poll_reply_limit = 3s;
  auto client = network::ApiClient::create(e2e_.service().base_url(), kE2eToken, settings);
  ASSERT_TRUE(client);
  e2e_.service().inject_fault(testing::Fault::endless_reply("poll", 64));
  network::Poller poller(*client, app::make_job_printer(e2e_.backends()), timings);
  poller.start();
  e2e_.adopt(poller);

  ASSERT_TRUE(
      e2e_.log().wait_for("Poll-Fehler: HTTP error: reply not complete 3000 ms after it "
                          "began",
                          20s));
  EXPECT_TRUE(e2e_.log().contains("dropped (Retry in 1000ms)"));
  // The heartbeats kept their grid while the reply came: two at least in its three seconds.
  std::vector<std::string> targets;
  for (const auto& request : e2e_.service().requests()) targets.push_back(request.target);
  const auto poll = std::find(targets.begin(), targets.end(), "/api/quorvane/client/poll");
  ASSERT_NE(poll, targets.end());
  EXPECT_GE(std::count(poll, targets.end(), "/api/quorvane/client/heartbeat"), 2);

  testing::JobDraft draft;
  draft.printer = std::string(testing::kLabelQueue);
  draft.content = "^XA^XZ";
  const auto id = e2e_.enqueue(draft);
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status) << "the poll was not tried again";
  EXPECT_EQ(status->status, "completed");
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
