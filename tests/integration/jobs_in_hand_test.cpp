// The real program ended while it holds an acknowledged job: a quit (SIGTERM) lets the job
// finish and reports it, or cancels it when it cannot finish in time and says so; a kill
// leaves it in the journal, and the next start reports it failed.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "app/job_journal.hpp"
#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "support/client_process.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::kE2eToken;

// Members are built in declaration order, so e2e_ and its service exist before client_ reads the
// base URL from them; swapping the two fields would break that.
class JobsInHand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e_.ready()) << e2e_.reason();
    start_client();
  }

  // The client counts as started only once it has logged its first poll after a heartbeat and the
  // service holds one waiting poll, so a job enqueued next meets a poll already waiting.
  void start_client() {
    ASSERT_TRUE(client_.start()) << client_.error();
    ASSERT_TRUE(client_.wait_for_log(testing::kFirstPollAfterHeartbeat, 30s))
        << client_.error() << "\n"
        << client_.log_text();
    ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 30s)) << client_.log_text();
  }

  // A job whose content the service holds back for `delay`, acknowledged by the client.
  std::string acknowledged_job(std::chrono::milliseconds delay) {
    // Delaying the content keeps the job acknowledged but unprinted in the client's hands, for 1.5
    // s or a minute in the tests below.
    e2e_.service().inject_fault(testing::Fault::delay_by("content", delay));
    testing::JobDraft draft;
    draft.title = "In Arbeit";
    draft.printer = std::string(testing::kLabelQueue);
    const auto id = e2e_.service().enqueue_job(
        kE2eToken, testing::job_json(draft),
        testing::EnqueueOptions::with_content(core::base64_encode("^XA^FDIn Arbeit^XZ")));
    // A timed-out wait is recorded by EXPECT and the id is still returned, so the calling test
    // goes on and fails later on its own checks.
    EXPECT_TRUE(E2eFixture::wait_until(
        [&] {
          const auto job = e2e_.service().job(id);
          return job && job->acks == 1;
        },
        20s));
    return id;
  }

  std::string journal_text() const {
    // A missing journal reads as empty, so a search for the id gives npos just as after the id was
    // removed.
    return core::read_file(client_.data_folder() / app::kJobJournalFile).value_or("");
  }

  E2eFixture e2e_;
  testing::ClientProcess client_{e2e_.service().base_url(), kE2eToken};
};

TEST_F(JobsInHand, AJobKilledMidWayIsReportedFailedAtTheNextStart) {
  const auto id = acknowledged_job(60s);
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return journal_text().find(id) != std::string::npos; }, 10s))
      << journal_text();
  // SIGKILL leaves the client no chance to report or clear the journal; the exit check expects 128
  // + 9 = 137.
  ASSERT_TRUE(client_.signal(SIGKILL));
  ASSERT_EQ(client_.wait_exit(10s), 128 + SIGKILL);
  EXPECT_TRUE(e2e_.service().statuses(id).empty());

  // Faults are cleared first so the restarted client gets its content without the minute's delay.
  e2e_.service().clear_faults();
  start_client();
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status) << client_.log_text();
  EXPECT_EQ(status->status, "failed");
  EXPECT_EQ(status->message, app::kEndedWhilePrinting);
  EXPECT_TRUE(
      E2eFixture::wait_until([&] { return journal_text().find(id) == std::string::npos; }, 10s))
      << journal_text();
  // Exactly one status: the restart reports the journaled job once, not again on later polls.
  EXPECT_EQ(e2e_.service().statuses(id).size(), 1u);
}

TEST_F(JobsInHand, AQuitLetsTheJobInHandFinishAndReportsIt) {
  // 1.5 s of delay is short enough for the quit to wait out, so the exit is 0 and the job
  // completes.
  const auto id = acknowledged_job(1500ms);
  ASSERT_TRUE(client_.signal(SIGTERM));
  ASSERT_EQ(client_.wait_exit(40s), 0) << client_.log_text();
  const auto statuses = e2e_.service().statuses(id);
  ASSERT_EQ(statuses.size(), 1u) << client_.log_text();
  EXPECT_EQ(statuses[0].status, "completed") << statuses[0].message;
  EXPECT_EQ(e2e_.cups().outputs(testing::kLabelQueue),
            std::vector<std::string>{"^XA^FDIn Arbeit^XZ"});
  EXPECT_EQ(journal_text().find(id), std::string::npos);
}

TEST_F(JobsInHand, AQuitReportsAJobThatCannotFinishInTimeAsCancelled) {
  // A minute of delay cannot finish before the client exits, so the job is reported cancelled and
  // nothing reaches the queue.
  const auto id = acknowledged_job(60s);
  ASSERT_TRUE(client_.signal(SIGTERM));
  ASSERT_EQ(client_.wait_exit(60s), 0) << client_.log_text();
  const auto statuses = e2e_.service().statuses(id);
  ASSERT_EQ(statuses.size(), 1u) << client_.log_text();
  EXPECT_EQ(statuses[0].status, "failed");
  EXPECT_EQ(statuses[0].message, app::kCancelledByQuit);
  EXPECT_TRUE(e2e_.cups().jobs(testing::kLabelQueue).empty());
  EXPECT_EQ(journal_text().find(id), std::string::npos);
}

}  // namespace
}  // namespace quorvane
