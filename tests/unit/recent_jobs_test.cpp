// The store of the jobs taken lately: what it tells, how long and how many it keeps, and what a
// restart reads back from its file.

#include "network/recent_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/file_io.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::network {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kService = "https://cloud.example";

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(
          std::chrono::sys_days{std::chrono::year{2026} / 12 / 17});
  RecentJobs::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) const { *now += by; }
};

TEST(RecentJobs, TellsATakenJobAndItsOutcomeOnlyForItsService) {
  FakeClock time;
  RecentJobs jobs(time.clock());
  EXPECT_FALSE(jobs.find(kService, "job-1"));

  jobs.taken(kService, "job-1");
  auto found = jobs.find(kService, "job-1");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "no outcome while the job is in hand";
  EXPECT_FALSE(jobs.find("https://other.example", "job-1"));

  const RecentOutcome failed{false, "Spooler error: Kein Drucker gefunden"};
  jobs.settled(kService, "job-1", failed);
  found = jobs.find(kService, "job-1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, failed);
  // Taking it again changes nothing of what was told.
  jobs.taken(kService, "job-1");
  EXPECT_EQ(**jobs.find(kService, "job-1"), failed);
}

TEST(RecentJobs, ForgetsAJobADayAfterItWasTaken) {
  FakeClock time;
  RecentJobs jobs(time.clock());
  jobs.taken(kService, "early");
  time.advance(12h);
  jobs.settled(kService, "early", {true, ""});
  jobs.taken(kService, "later");
  time.advance(12h - 1s);
  EXPECT_TRUE(jobs.find(kService, "early"));
  time.advance(1s);
  EXPECT_FALSE(jobs.find(kService, "early"));
  EXPECT_TRUE(jobs.find(kService, "later"));
  jobs.taken(kService, "another");
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(RecentJobs, KeepsAtMostItsBoundAndDropsTheOldestFirst) {
  FakeClock time;
  RecentJobs jobs(time.clock());
  for (std::size_t i = 0; i <= RecentJobs::kMaxEntries; ++i) {
    jobs.taken(kService, "job-" + std::to_string(i));
  }
  EXPECT_EQ(jobs.size(), RecentJobs::kMaxEntries);
  EXPECT_FALSE(jobs.find(kService, "job-0"));
  EXPECT_TRUE(jobs.find(kService, "job-1"));
  // An id no service gives is not kept; a long failure text is kept cut.
  jobs.taken(kService, std::string(RecentJobs::kMaxIdBytes + 1, 'x'));
  EXPECT_FALSE(jobs.find(kService, std::string(RecentJobs::kMaxIdBytes + 1, 'x')));
  jobs.settled(kService, "job-1", {false, std::string(RecentJobs::kMaxMessageBytes + 10, 'e')});
  EXPECT_EQ((*jobs.find(kService, "job-1"))->message.size(), RecentJobs::kMaxMessageBytes);
}

TEST(RecentJobs, ARestartReadsBackWhatTheFileHolds) {
  testing::ScratchFolder folder;
  const auto path = folder / "recent_jobs";
  FakeClock time;
  {
    auto jobs = RecentJobs::open(path, time.clock());
    jobs->taken(kService, "in-hand");
    jobs->taken(kService, "done");
    jobs->settled(kService, "done", {true, ""});
    jobs->taken(kService, "failed");
    jobs->settled(kService, "failed", {false, "Decode error: Invalid padding"});
  }
  // A line cut short by a crash and a line that is not ours are passed over.
  {
    std::ofstream out(path, std::ios::app);
    out << "[\"settled\",17,\"https://cloud.example\\nbroken\",fal\n"
        << "kein JSON\n";
  }
  time.advance(1h);
  auto jobs = RecentJobs::open(path, time.clock());
  EXPECT_EQ(jobs->size(), 3u);
  ASSERT_TRUE(jobs->find(kService, "in-hand"));
  EXPECT_FALSE(*jobs->find(kService, "in-hand"));
  EXPECT_EQ(**jobs->find(kService, "done"), (RecentOutcome{true, ""}));
  EXPECT_EQ(**jobs->find(kService, "failed"),
            (RecentOutcome{false, "Decode error: Invalid padding"}));
  EXPECT_FALSE(jobs->find(kService, "broken"));

  // The open wrote the file anew with the entries alone; a day later nothing is left of them.
  const auto text = core::read_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
  time.advance(23h);
  EXPECT_EQ(RecentJobs::open(path, time.clock())->size(), 0u);
}

}  // namespace
}  // namespace quorvane::network
