// The CUPS spooler under load against the process's private cupsd: bursts into a cupsd that
// refuses jobs while it is full, kept connections across a cupsd restart.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/job_printing.hpp"
#include "async/runtime.hpp"
#include "network/spooler_wait.hpp"
#include "platform/cups_client.hpp"
#include "platform/spooler_cups.hpp"
#include "printing/raw.hpp"
#include "support/capture_logger.hpp"
#include "support/cups_sandbox.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// cupsd forgets completed jobs beyond its MaxJobs: count the queue's captures instead.
bool wait_for_captures(const CupsSandbox& cups, std::string_view queue, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (cups.jobs(queue).size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return cups.wait_idle(queue);
}

class CupsSpooler : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = &CupsSandbox::shared();
    ASSERT_TRUE(cups_->running()) << cups_->error();
    cups_->reset_all();
    log_ = CaptureLogger::install();
  }
  void TearDown() override {
    if (max_jobs_changed_) {
      EXPECT_TRUE(cups_->restart_with_max_jobs(0)) << cups_->error();
    }
  }
  void limit_jobs(int max_jobs) {
    max_jobs_changed_ = true;
    ASSERT_TRUE(cups_->restart_with_max_jobs(max_jobs)) << cups_->error();
  }

  CupsSandbox* cups_ = nullptr;
  std::shared_ptr<CaptureLogger> log_;
  bool max_jobs_changed_ = false;
};

// cupsd takes 5 jobs at a time; 4 pollers send 10 each as fast as they can, so most Create-Job
// requests meet a full cupsd. Every job must reach the queue, and none twice.
TEST_F(CupsSpooler, BurstIntoAFullCupsdPrintsEveryJobOnce) {
  limit_jobs(5);
  const auto spooler = platform::make_cups_spooler();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread waits for room as a poller's reply does.
      network::SleepingSpoolerWait wait({.first_pause = 1ms, .max_pause = 20ms, .limit = 60s});
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = fmt::format("Burst {}-{}", t, i);
        const auto printed = async::block_on(app::print_when_spooler_takes_it(
            [&] { return printing::print_raw(*spooler, kLabelQueue, name, bytes_of(name)); },
            wait));
        if (!printed) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);

  ASSERT_TRUE(wait_for_captures(*cups_, kLabelQueue, kThreads * kPerThread - failed.load()));
  std::map<std::string, int> seen;
  for (const auto& job : cups_->jobs(kLabelQueue)) {
    EXPECT_EQ(job.state, kJobCompleted) << job.name;
    EXPECT_EQ(job.bytes, job.name);
    ++seen[job.name];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

// A queue that holds its jobs keeps cupsd full: a job is refused at once, as busy, with what
// cupsd said, and nothing of it stays in the queue; a rejecting queue's refusal is not busy.
TEST_F(CupsSpooler, FullCupsdRefusesAtOnceAsBusyWithCupsdsText) {
  limit_jobs(2);
  ASSERT_TRUE(cups_->set_enabled(kLabelQueue, false));
  const auto spooler = platform::make_cups_spooler();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Wartet", bytes_of("^XA^XZ")));
  }

  auto job = platform::cups::CupsJob::open(kLabelQueue);
  ASSERT_TRUE(job) << job.error();
  const auto created = (*job)->create("Zu viel");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().ends_with("(0x00000404)")) << created.error();
  EXPECT_TRUE((*job)->refused_busy());
  job->reset();

  const auto raw = printing::print_raw(*spooler, kLabelQueue, "Zu viel", bytes_of("^XA^XZ"));
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().busy);
  EXPECT_EQ(raw.error().text,
            "StartDocPrinter fehlgeschlagen für 'Zebra_ZD420': " + created.error());

  // Once the queue prints again there is room, and the same kind of job goes through.
  ASSERT_TRUE(cups_->set_enabled(kLabelQueue, true));
  network::SleepingSpoolerWait wait({.first_pause = 1ms, .max_pause = 20ms, .limit = 30s});
  const auto later = async::block_on(app::print_when_spooler_takes_it(
      [&] { return printing::print_raw(*spooler, kLabelQueue, "Jetzt", bytes_of("^XA^FDok^XZ")); },
      wait));
  EXPECT_TRUE(later) << later.error().display();
  ASSERT_TRUE(wait_for_captures(*cups_, kLabelQueue, 3));
  EXPECT_EQ(cups_->outputs(kLabelQueue),
            (std::vector<std::string>{"^XA^XZ", "^XA^XZ", "^XA^FDok^XZ"}));

  ASSERT_TRUE(cups_->set_accepting(kLabelQueue, false));
  const auto rejected = printing::print_raw(*spooler, kLabelQueue, "Abgewiesen", bytes_of("x"));
  ASSERT_FALSE(rejected);
  EXPECT_FALSE(rejected.error().busy);
}

// Jobs one after another share one connection; after cupsd restarted, the next job notices
// the closed connection, opens a new one and prints. The first job reads the queue under
// libcups's own time limit, so its connection is not kept: the second one opens the shared one.
TEST_F(CupsSpooler, KeptConnectionSurvivesACupsdRestart) {
  const auto spooler = platform::make_cups_spooler();
  for (const char* data : {"1", "2"}) {
    ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Erster", bytes_of(data)));
  }
  const std::uint64_t opened = platform::cups::connections_opened();
  for (const char* data : {"3", "4"}) {
    ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Weiter", bytes_of(data)));
  }
  EXPECT_EQ(platform::cups::connections_opened(), opened);

  cups_->stop();
  ASSERT_TRUE(cups_->start()) << cups_->error();
  ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Nach Neustart", bytes_of("5")));
  EXPECT_EQ(platform::cups::connections_opened(), opened + 1);
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 5));
  EXPECT_EQ(cups_->outputs(kLabelQueue), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// Jobs on a queue share what was read of it, checked against the queue's state at cupsd for
// each job: a queue deleted since fails the next job as a queue that never was does; the queue
// added again under its name prints.
TEST_F(CupsSpooler, QueueDeletedAndAddedAgainIsSeenByTheNextJob) {
  constexpr std::string_view kQueue = "Kommt_und_geht";
  ASSERT_TRUE(cups_->add_queue(kQueue, 203));
  const auto spooler = platform::make_cups_spooler();
  ASSERT_TRUE(printing::print_raw(*spooler, kQueue, "Vorher", bytes_of("1")));
  ASSERT_TRUE(cups_->wait_idle(kQueue));

  ASSERT_TRUE(cups_->remove_queue(kQueue));
  const auto gone = printing::print_raw(*spooler, kQueue, "Weg", bytes_of("2"));
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().busy);
  EXPECT_EQ(gone.error().text,
            "OpenPrinter 'Kommt_und_geht': The printer or class does not exist. (0x00000406)");
  const auto never = printing::print_raw(*spooler, "Nie_da", "Nie", bytes_of("x"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text,
            "OpenPrinter 'Nie_da': The printer or class does not exist. (0x00000406)");

  ASSERT_TRUE(cups_->add_queue(kQueue, 203));
  ASSERT_TRUE(printing::print_raw(*spooler, kQueue, "Wieder da", bytes_of("3")));
  ASSERT_TRUE(cups_->wait_idle(kQueue));
  const auto outputs = cups_->outputs(kQueue);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back(), "3");
  EXPECT_TRUE(cups_->remove_queue(kQueue));
}

// A queue made again as a raw queue at once (within the same second) is no longer taken for
// the queue with a driver that was read before.
TEST_F(CupsSpooler, QueueMadeAgainAsARawQueueIsSeenByTheNextDrawnJob) {
  constexpr std::string_view kQueue = "Wird_roh";
  ASSERT_TRUE(cups_->add_queue(kQueue, 300));
  ASSERT_TRUE(platform::cups::queue_caps(kQueue).has_value());
  ASSERT_TRUE(cups_->remove_queue(kQueue));
  ASSERT_TRUE(cups_->add_raw_queue(kQueue));
  const auto caps = platform::cups::queue_caps(kQueue);
  ASSERT_FALSE(caps.has_value());
  EXPECT_EQ(caps.error().kind, platform::cups::QueueError::Kind::Raw);
  ASSERT_TRUE(cups_->remove_queue(kQueue));
  const auto gone = platform::cups::queue_caps(kQueue);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, platform::cups::QueueError::Kind::NotFound);
}

// A name reaches cupsd only up to a NUL; with one, or any other control character, it names no
// queue, although the part before it does.
TEST_F(CupsSpooler, NameWithAControlCharacterNamesNoQueue) {
  const auto spooler = platform::make_cups_spooler();
  ASSERT_TRUE(printing::print_raw(*spooler, kLabelQueue, "Bekannt", bytes_of("1")));
  ASSERT_TRUE(cups_->wait_for_jobs(kLabelQueue, 1));
  for (const std::string& name :
       {std::string(kLabelQueue) + std::string(1, '\0') + "x", std::string(kLabelQueue) + "\n",
        std::string(kLabelQueue) + "\x7f"}) {
    SCOPED_TRACE(name.size());
    const auto refused = printing::print_raw(*spooler, name, "Steuerzeichen", bytes_of("2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, fmt::format("OpenPrinter '{}': The printer or class does not "
                                                "exist. (0x00000406)",
                                                name));
    const auto caps = platform::cups::queue_caps(name);
    ASSERT_FALSE(caps.has_value());
    EXPECT_EQ(caps.error().kind, platform::cups::QueueError::Kind::NotFound);
  }
  ASSERT_TRUE(cups_->wait_idle(kLabelQueue));
  EXPECT_EQ(cups_->outputs(kLabelQueue), (std::vector<std::string>{"1"}));
}

}  // namespace
}  // namespace quorvane::testing
