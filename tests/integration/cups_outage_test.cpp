// The job loop while cupsd is away (stopped, as a package upgrade does) or hung (SIGSTOP): the
// jobs wait and are asked for again, the heartbeats keep their grid meanwhile, and each job
// prints once when cupsd is back. Against the dev service and the private cupsd, with the calls'
// deadlines shortened.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/cups_client.hpp"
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
constexpr auto kHeartbeat = "/api/quorvane/client/heartbeat";

std::string ack_of(const std::string& id) { return "/api/quorvane/client/jobs/" + id + "/ack"; }

// How cupsd is away, and whether the client read the queues just before (then the first call
// that waits for cupsd is Create-Job, else the queue's lookup).
struct Outage {
  const char* name;
  bool hung;
  bool warm;
};

class CupsOutage : public ::testing::TestWithParam<Outage> {
 protected:
  CupsOutage() : e2e_(E2eOptions{{std::string(kE2eToken)}, 20s}) {}

  void SetUp() override {
    ASSERT_TRUE(e2e_.ready()) << e2e_.reason();
    // A hung cupsd is given up on after this; the answer to a whole document is not cut here.
    platform::cups::set_call_timeouts({.call = 500ms, .document_answer = 30s});
  }

  void TearDown() override {
    end_outage();
    EXPECT_TRUE(e2e_.stop_pollers());
    platform::cups::set_call_timeouts({});
    // Create-Jobs cut by their deadline are kept by cupsd, empty and held: they never print.
    e2e_.cups().reset_all();
  }

  void begin_outage() {
    if (!GetParam().hung) {
      e2e_.cups().stop();
    } else {
      hung_ = e2e_.cups().pid();
      ASSERT_EQ(::kill(hung_, SIGSTOP), 0);
    }
  }

  void end_outage() {
    if (hung_ > 0) {
      ::kill(hung_, SIGCONT);
      hung_ = -1;
    }
    if (!e2e_.cups().running()) {
      ASSERT_TRUE(e2e_.cups().start()) << e2e_.cups().error();
    }
  }

  std::vector<std::string> targets() {
    std::vector<std::string> list;
    for (const auto& request : e2e_.service().requests()) list.push_back(request.target);
    return list;
  }

  std::ptrdiff_t heartbeats_after_ack(const std::string& id) {
    const auto list = targets();
    const auto ack = std::find(list.begin(), list.end(), ack_of(id));
    return std::count(ack, list.end(), kHeartbeat);
  }

  E2eFixture e2e_;
  pid_t hung_ = -1;
};

TEST_P(CupsOutage, TheJobsWaitWithHeartbeatsAndPrintOnceCupsdIsBack) {
  auto timings = testing::quick_timings();
  timings.heartbeat_period = kPeriod;
  auto poller = e2e_.start_poller(kE2eToken, timings);
  ASSERT_TRUE(e2e_.log().wait_for("Poller: Starte Poll #2", 10s));
  if (GetParam().warm) {
    testing::JobDraft warm_up;
    warm_up.title = "Vorher";
    warm_up.printer = std::string(kLabelQueue);
    warm_up.content = "^XA^XZ";
    const auto before = e2e_.enqueue(warm_up);
    ASSERT_TRUE(e2e_.wait_for_status(before));
    ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));
    e2e_.cups().reset(kLabelQueue);
  }
  ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));

  begin_outage();
  // One reply: a job for a named queue, then one for the default queue.
  testing::JobDraft named;
  named.title = "Waehrend der Pause";
  named.printer = std::string(kLabelQueue);
  named.content = "^XA^FDbenannt^XZ";
  testing::JobDraft unnamed = named;
  unnamed.title = "Ohne Drucker";
  unnamed.printer.reset();
  unnamed.content = "^XA^FDStandard^XZ";
  boost::json::array jobs{testing::job_json(named), testing::job_json(unnamed)};
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, jobs);
  ASSERT_EQ(ids.size(), 2u);

  // The first job has been turned away a few times and the heartbeats went on meanwhile.
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] {
        return e2e_.log().count("Drucksystem nicht erreichbar") >= 3 &&
               heartbeats_after_ack(ids[0]) >= 3;
      },
      30s));
  EXPECT_TRUE(e2e_.service().statuses(ids[0]).empty());
  end_outage();

  for (const auto& id : ids) {
    const auto status = e2e_.wait_for_status(id, 30s);
    ASSERT_TRUE(status) << id;
    EXPECT_EQ(status->status, "completed") << status->message;
  }
  // Every job was reported once it was in the queue, so nothing more can come after that.
  const std::vector<std::string> label{"^XA^FDbenannt^XZ"};
  const std::vector<std::string> office{"^XA^FDStandard^XZ"};
  EXPECT_TRUE(E2eFixture::wait_until(
      [&] {
        return e2e_.cups().outputs(kLabelQueue) == label &&
               e2e_.cups().outputs(kOfficeQueue) == office;
      },
      20s));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), label);
  EXPECT_EQ(e2e_.cups().outputs(kOfficeQueue), office);
  EXPECT_EQ(poller.completed_count(), GetParam().warm ? 3u : 2u);
  EXPECT_EQ(poller.failed_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrHung, CupsOutage,
                         ::testing::Values(Outage{"Stopped", false, false},
                                           Outage{"Hung", true, false},
                                           Outage{"HungWhileTheQueueIsKnown", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quorvane
