// A job is reported as cupsd ends it, not as cupsd takes it: a queue whose filter or device
// fails, or that stops, makes the job fail with cupsd's words, and nothing of it stays queued.

#include <gtest/gtest.h>

#include <string>

#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::CupsSandbox;
using testing::E2eFixture;
using testing::JobDraft;

class PrintVerdict : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e_.ready()) << e2e_.reason(); }

  static JobDraft job_for(std::string_view queue, std::string content_type = "zpl") {
    JobDraft draft;
    draft.title = "Urteil";
    draft.printer = std::string(queue);
    draft.content_type = std::move(content_type);
    draft.content = "^XA^FDUrteil^XZ";
    return draft;
  }

  E2eFixture e2e_;
};

TEST_F(PrintVerdict, AFailingQueueMakesTheJobFailWithCupsdsWords) {
  const struct {
    const char* queue;
    CupsSandbox::Failing what;
    bool stop_queue;
    const char* says;  // part of the failure text
  } cases[] = {
      // Followed by cupsd's words: the filter's error line or its own "Filter failed".
      {"Filter_Kaputt", CupsSandbox::Failing::Filter, false, "angehalten: "},
      {"Geraet_Kaputt", CupsSandbox::Failing::Device, false, "angehalten"},
      {"Geraet_Haelt", CupsSandbox::Failing::Device, true, "angehalten"},
  };
  auto poller = e2e_.start_poller();
  std::uint64_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    ASSERT_TRUE(e2e_.cups().add_failing_queue(c.queue, c.what, c.stop_queue));
    const auto id = e2e_.enqueue(job_for(c.queue));
    const auto status = e2e_.wait_for_status(id, 40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "failed");
    const std::string prefix = "Spooler error: " + std::string(c.queue) + ": Druckauftrag ";
    EXPECT_TRUE(status->message.starts_with(prefix)) << status->message;
    EXPECT_NE(status->message.find(c.says), std::string::npos) << status->message;
    EXPECT_TRUE(e2e_.log().contains("Job " + id + " fehlgeschlagen: " + status->message));
    EXPECT_EQ(poller.failed_count(), ++failed);
    EXPECT_EQ(poller.completed_count(), 0u);
    // A job kept on a stopped queue would print once the queue runs again.
    EXPECT_TRUE(e2e_.cups().wait_idle(c.queue));
  }
}

TEST_F(PrintVerdict, DrawnAndRawJobsOnAWorkingQueueAreReportedOnceCupsdCompletedThem) {
  auto poller = e2e_.start_poller();
  const auto raw = e2e_.enqueue(job_for(testing::kLabelQueue));
  auto text = job_for(testing::kOfficeQueue, "escpos");
  text.content = "Quittung\n";
  const auto escpos = e2e_.enqueue(text);
  for (const auto& id : {raw, escpos}) {
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status) << id;
    EXPECT_EQ(status->status, "completed") << status->message;
  }
  for (const auto& queue : {testing::kLabelQueue, testing::kOfficeQueue}) {
    for (const auto& job : e2e_.cups().jobs(queue)) EXPECT_EQ(job.state, testing::kJobCompleted);
  }
  EXPECT_EQ(poller.completed_count(), 2u);
}

}  // namespace
}  // namespace quorvane
