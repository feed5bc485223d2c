// The copies of a job: bounded by what the queue takes (cupsd's MaxCopies, its copies-supported),
// one print call each with the heartbeats of the grid going out meanwhile, and a stop ends them.
// Against the dev service and the private cupsd.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::kE2eToken;
using testing::kLabelQueue;

constexpr auto kHeartbeat = "/api/quorvane/client/heartbeat";

std::string ack_of(const std::string& id) { return "/api/quorvane/client/jobs/" + id + "/ack"; }
std::string status_of(const std::string& id) {
  return "/api/quorvane/client/jobs/" + id + "/status";
}

testing::JobDraft label_copies(std::uint32_t copies,
                               std::string_view queue = testing::kLabelQueue) {
  testing::JobDraft draft;
  draft.title = "Kopien";
  draft.printer = std::string(queue);
  draft.content = "^XA^FDKopie^XZ";
  draft.copies = copies;
  return draft;
}

class JobCopies : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e_.ready()) << e2e_.reason(); }

  network::Poller start(std::chrono::milliseconds heartbeat_period = 60s) {
    auto timings = testing::quick_timings();
    timings.heartbeat_period = heartbeat_period;
    auto poller = e2e_.start_poller(kE2eToken, timings);
    EXPECT_TRUE(e2e_.log().wait_for("Poller: Starte Poll #2", 10s));
    return poller;
  }

  std::ptrdiff_t heartbeats_while_printing(const std::string& id) {
    std::vector<std::string> list;
    for (const auto& request : e2e_.service().requests()) list.push_back(request.target);
    const auto begin = std::find(list.begin(), list.end(), ack_of(id));
    const auto end = std::find(begin, list.end(), status_of(id));
    EXPECT_NE(end, list.end());
    return std::count(begin, end, kHeartbeat);
  }

  E2eFixture e2e_;
};

// Above the queue's limit the job fails before its first copy, whether the limit is cupsd's
// default or one it was given. (Each queue is read once here: what the client read of a queue
// holds for a while.)
TEST_F(JobCopies, MoreCopiesThanTheQueueTakesFailAtOnceAndPrintNothing) {
  struct Case {
    int max_copies;  // cupsd's MaxCopies, 0: its default
    std::string_view queue;
    std::uint32_t copies;
    std::uint32_t limit;
  };
  const Case cases[] = {{3, testing::kOfficeQueue, 4, 3},
                        {0, kLabelQueue, 4294967295u, 9999},
                        {0, kLabelQueue, 10000, 9999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    ASSERT_TRUE(e2e_.cups().restart_with_max_copies(c.max_copies)) << e2e_.cups().error();
    auto poller = start();
    const auto id = e2e_.enqueue(label_copies(c.copies, c.queue));
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "failed");
    EXPECT_EQ(status->message,
              fmt::format("Spooler error: Zu viele Kopien: {} angefordert, '{}' druckt höchstens "
                          "{} je Auftrag",
                          c.copies, c.queue, c.limit));
    EXPECT_TRUE(e2e_.cups().jobs(c.queue).empty());
    EXPECT_FALSE(e2e_.log().contains("print_document:"));
    EXPECT_TRUE(e2e_.stop_pollers());
  }
  ASSERT_TRUE(e2e_.cups().restart_with_max_copies(0)) << e2e_.cups().error();

  // At the limit every copy prints.
  auto poller = start();
  const auto id = e2e_.enqueue(label_copies(3));
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed") << status->message;
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 3));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>(3, "^XA^FDKopie^XZ"));
}

TEST_F(JobCopies, TheHeartbeatKeepsItsGridWhileTheCopiesPrint) {
  constexpr std::uint32_t kCopies = 200;
  auto poller = start(50ms);
  const auto id = e2e_.enqueue(label_copies(kCopies));
  const auto status = e2e_.wait_for_status(id, 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed") << status->message;
  // 200 raw jobs take longer than a few periods on any machine; without heartbeats during the
  // copies, the missed ticks would all go out after the report.
  EXPECT_GE(heartbeats_while_printing(id), 2);
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, kCopies, 30s));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue).size(), kCopies);
}

TEST_F(JobCopies, AStopEndsTheCopiesAndTheJobFailsSayingHowFarItGot) {
  constexpr std::uint32_t kCopies = 2000;
  auto poller = start();
  const auto id = e2e_.enqueue(label_copies(kCopies));
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return e2e_.log().count("Raw-Druck erfolgreich") >= 3; }, 30s));
  poller.stop();
  const auto status = e2e_.wait_for_status(id, 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "failed");
  const auto printed = e2e_.log().count("Raw-Druck erfolgreich");
  EXPECT_LT(printed, kCopies);
  EXPECT_EQ(status->message,
            fmt::format("Spooler error: Nach {} von {} Kopien abgebrochen: die Verbindung wurde "
                        "beendet",
                        printed, kCopies));
  ASSERT_TRUE(e2e_.log().wait_for("Quorvane Poller gestoppt", 10s));
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, printed, 30s));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue).size(), printed);
}

}  // namespace
}  // namespace quorvane
