// The journal of jobs in hand is rewritten in place: whatever it held and told, in any order,
// the file reads back as exactly the jobs still in hand, for the next start to report.

#include "app/job_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

struct Step {
  bool hold;
  const char* job;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> left;
};

class JobJournalFile : public ::testing::TestWithParam<Case> {};

TEST_P(JobJournalFile, ReadsBackAsTheJobsStillInHand) {
  testing::ScratchFolder folder{"quorvane-journal"};
  const auto path = folder.path() / std::string(app::kJobJournalFile);
  auto client = network::ApiClient::create("http://127.0.0.1:9", "token", {});
  ASSERT_TRUE(client.has_value());
  {
    auto journal = std::make_shared<app::JobJournal>(path);
    for (const auto& step : GetParam().steps) {
      if (step.hold) {
        journal->held("token-1", step.job, *client);
      } else {
        journal->told(step.job);
      }
    }
  }
  const app::JobJournal next(path);
  std::vector<std::string> left;
  for (const auto& job : next.left_by_earlier_run()) {
    EXPECT_EQ(job.token_id, "token-1");
    left.push_back(job.job_id);
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, GetParam().left) << core::read_file(path).value_or("?");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, JobJournalFile,
    ::testing::Values(
        Case{"Nothing", {}, {}},
        Case{"AllHeld", {{true, "a"}, {true, "b"}, {true, "c"}}, {"a", "b", "c"}},
        // Every shorter list is written over a longer one.
        Case{"ShrinksToOne",
             {{true, "job-aaaa"},
              {true, "job-bbbb"},
              {true, "job-cccc"},
              {false, "job-aaaa"},
              {false, "job-cccc"}},
             {"job-bbbb"}},
        Case{"ShrinksToNone", {{true, "a"}, {true, "b"}, {false, "b"}, {false, "a"}}, {}},
        Case{"GrowsAgainAfterShrinking",
             {{true, "a"}, {true, "b"}, {false, "a"}, {false, "b"}, {true, "a-much-longer-id"}},
             {"a-much-longer-id"}},
        Case{"ToldUnknownChangesNothing", {{true, "a"}, {false, "zzz"}}, {"a"}}),
    [](const ::testing::TestParamInfo<Case>& test) { return test.param.name; });

}  // namespace
}  // namespace quorvane
