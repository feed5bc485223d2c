// The job loop while cupsd is full (MaxJobs 1, taken by a job that a disabled queue keeps
// pending): the jobs of one reply wait for room together, for one limit, the heartbeats keep
// their grid meanwhile, and a stop ends the wait. Against the dev service and the private cupsd.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/spooler_cups.hpp"
#include "printing/raw.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::E2eOptions;
using testing::kE2eToken;
using testing::kLabelQueue;
using testing::kOfficeQueue;

constexpr auto kPeriod = 200ms;
constexpr auto kLimit = 2s;
constexpr auto kHeartbeat = "/api/quorvane/client/heartbeat";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ack_of(const std::string& id) { return "/api/quorvane/client/jobs/" + id + "/ack"; }
std::string status_of(const std::string& id) {
  return "/api/quorvane/client/jobs/" + id + "/status";
}

testing::JobDraft office_job(std::string title) {
  testing::JobDraft draft;
  draft.title = std::move(title);
  draft.printer = std::string(kOfficeQueue);
  draft.content = "^XA^FD" + draft.title + "^XZ";
  return draft;
}

class FullSpooler : public ::testing::Test {
 protected:
  FullSpooler() : e2e_(E2eOptions{{std::string(kE2eToken)}, 20s}) {}

  void SetUp() override {
    ASSERT_TRUE(e2e_.ready()) << e2e_.reason();
    ASSERT_TRUE(e2e_.cups().restart_with_max_jobs(1)) << e2e_.cups().error();
    ASSERT_TRUE(e2e_.cups().set_enabled(kLabelQueue, false));
    const auto spooler = platform::make_cups_spooler();
    ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Haengt", bytes_of("^XA^XZ")));
  }

  void TearDown() override {
    EXPECT_TRUE(e2e_.stop_pollers());
    EXPECT_TRUE(e2e_.cups().restart_with_max_jobs(0)) << e2e_.cups().error();
  }

  static network::PollerTimings timings(std::chrono::milliseconds limit) {
    auto timings = testing::quick_timings();
    timings.heartbeat_period = kPeriod;
    timings.spooler_busy.limit = limit;
    return timings;
  }

  // Starts the loop and waits until its first poll is held, so that jobs come in one reply.
  network::Poller start(std::chrono::milliseconds limit) {
    auto poller = e2e_.start_poller(kE2eToken, timings(limit));
    EXPECT_TRUE(e2e_.log().wait_for("Poller: Starte Poll #2", 10s));
    EXPECT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));
    return poller;
  }

  std::vector<std::string> targets() {
    std::vector<std::string> list;
    for (const auto& request : e2e_.service().requests()) list.push_back(request.target);
    return list;
  }

  // The job waits for room once a heartbeat follows its acknowledgement: heartbeats go out
  // during a batch only while a job pauses.
  bool wait_until_pausing(const std::string& id) {
    return E2eFixture::wait_until(
        [&] {
          const auto list = targets();
          const auto ack = std::find(list.begin(), list.end(), ack_of(id));
          return std::find(ack, list.end(), kHeartbeat) != list.end();
        },
        10s);
  }

  // Heartbeats that arrived after the request `from` and before the request `to`.
  static std::ptrdiff_t heartbeats_between(const std::vector<std::string>& list,
                                           const std::string& from, const std::string& to) {
    const auto begin = std::find(list.begin(), list.end(), from);
    const auto end = std::find(begin, list.end(), to);
    EXPECT_NE(end, list.end()) << from << " .. " << to;
    return std::count(begin, end, kHeartbeat);
  }

  E2eFixture e2e_;
};

TEST_F(FullSpooler, JobsOfOneReplyShareOneLimitWhileTheHeartbeatKeepsItsGrid) {
  auto poller = start(kLimit);
  boost::json::array jobs;
  for (const char* title : {"Voll 1", "Voll 2", "Voll 3"}) {
    jobs.push_back(testing::job_json(office_job(title)));
  }
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, jobs);
  ASSERT_EQ(ids.size(), 3u);

  std::vector<std::string> messages;
  for (const auto& id : ids) {
    const auto status = e2e_.wait_for_status(id, 30s);
    ASSERT_TRUE(status) << id;
    EXPECT_EQ(status->status, "failed");
    messages.push_back(status->message);
  }
  // cupsd's own words for a full job list.
  EXPECT_TRUE(
      messages[0].starts_with("Spooler error: StartDocPrinter fehlgeschlagen für 'Office_Laser': "))
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with("(0x00000404)")) << messages[0];
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[2], messages[0]);
  EXPECT_EQ(poller.failed_count(), 3u);
  EXPECT_TRUE(e2e_.cups().jobs(kOfficeQueue).empty());

  const auto list = targets();
  // The first job waited out the limit, and a heartbeat went out at every tick of the grid
  // meanwhile (a loaded machine may send a few late, never more than the grid holds).
  const auto waited = heartbeats_between(list, ack_of(ids[0]), status_of(ids[0]));
  EXPECT_GE(waited, kLimit / kPeriod / 2);
  // Ticks missed while the job was acknowledged catch up in the pause; a limit per job would
  // give three times the grid.
  EXPECT_LE(waited, 2 * (kLimit / kPeriod));
  // The limit was used up: the other two failed without a pause.
  EXPECT_EQ(heartbeats_between(list, status_of(ids[0]), status_of(ids[2])), 0);
}

TEST_F(FullSpooler, AWaitingJobPrintsOnceCupsdHasRoom) {
  auto poller = start(60s);
  const auto id = e2e_.enqueue(office_job("Wartet"));
  ASSERT_TRUE(wait_until_pausing(id));
  EXPECT_TRUE(e2e_.service().statuses(id).empty());

  // The stuck job prints, and its place in cupsd goes to the waiting one.
  ASSERT_TRUE(e2e_.cups().set_enabled(kLabelQueue, true));
  const auto status = e2e_.wait_for_status(id, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed") << status->message;
  // cupsd keeps no history beyond MaxJobs: the queue's capture tells that the job arrived.
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return !e2e_.cups().outputs(kOfficeQueue).empty(); }, 20s));
  ASSERT_TRUE(e2e_.cups().wait_idle(kOfficeQueue));
  EXPECT_EQ(e2e_.cups().outputs(kOfficeQueue), std::vector<std::string>{"^XA^FDWartet^XZ"});
  EXPECT_EQ(poller.completed_count(), 1u);
}

TEST_F(FullSpooler, AStopEndsTheWaitAndTheJobFailsWithTheRefusal) {
  auto poller = start(60s);
  const auto id = e2e_.enqueue(office_job("Abgebrochen"));
  ASSERT_TRUE(wait_until_pausing(id));
  poller.stop();
  // Well before the limit of a minute.
  const auto status = e2e_.wait_for_status(id, 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "failed");
  EXPECT_TRUE(status->message.ends_with("(0x00000404)")) << status->message;
  ASSERT_TRUE(e2e_.log().wait_for("Quorvane Poller gestoppt", 10s));
  EXPECT_FALSE(poller.is_running());
  EXPECT_TRUE(e2e_.cups().jobs(kOfficeQueue).empty());
}

// A poller that another takes the place of (a token change) ends its loop, but the job it holds
// keeps waiting for room and prints.
TEST_F(FullSpooler, ARetiredPollerFinishesTheJobItHolds) {
  auto poller = start(60s);
  const auto id = e2e_.enqueue(office_job("Bleibt"));
  ASSERT_TRUE(wait_until_pausing(id));
  poller.retire();
  EXPECT_FALSE(e2e_.log().contains("Quorvane Poller gestoppt"));
  EXPECT_TRUE(e2e_.service().statuses(id).empty());

  ASSERT_TRUE(e2e_.cups().set_enabled(kLabelQueue, true));
  const auto status = e2e_.wait_for_status(id, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed") << status->message;
  ASSERT_TRUE(e2e_.log().wait_for("Quorvane Poller gestoppt", 10s));
  EXPECT_FALSE(poller.is_running());
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return !e2e_.cups().outputs(kOfficeQueue).empty(); }, 20s));
  EXPECT_EQ(e2e_.cups().outputs(kOfficeQueue), std::vector<std::string>{"^XA^FDBleibt^XZ"});
}

}  // namespace
}  // namespace quorvane
