// Restarts of the real program while jobs flow: half of them a quit (SIGTERM), half a kill
// (SIGKILL). Afterwards every job must have been printed once and reported completed, or
// reported failed with a reason; none may be left without a final status. Not part of the
// benchmarks' run (it takes minutes): build/bench/restart_soak [restarts] [jobs].

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "support/client_process.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"
#include "support/e2e_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorvane;
namespace json = boost::json;

// Runs the real client through many restarts while jobs keep arriving, then checks what each job
// ended as. A feeder thread enqueues jobs at the dev service at a steady pace and appends each to
// `sent` under `sent_mutex`. Meanwhile the main thread starts the client, lets it run for a random
// time, and stops it with SIGTERM or SIGKILL in turn. After the feeder is joined, one last start
// runs until every job has a status or five minutes pass. The cupsd jobs that carry bytes, counted
// by title, are then matched against each job's final status.
constexpr std::string_view kToken = "soak-token";

// `copies` is the number of cupsd jobs with bytes that a completed job must have under its title.
struct Sent {
  std::string id;
  std::string title;
  std::string queue;
  int copies = 1;
};

// n % 3 picks the kind and writes the queue back through `queue`; for example, n = 5 gives 5 % 3 =
// 2, a raw job "soak-005" on the label queue with 2 copies.
json::object job_of(int n, std::string& queue) {
  testing::JobDraft draft;
  draft.title = fmt::format("soak-{:03}", n);
  switch (n % 3) {
    case 0:
      queue = std::string(testing::kLabelQueue);
      draft.content = fmt::format("^XA^FDsoak {}^XZ", n);
      break;
    case 1:
      queue = std::string(testing::kOfficeQueue);
      draft.content_type = "escpos";
      draft.content = fmt::format("\x1b@Beleg {}\nSumme 1,00\n\x1dV\x01", n);
      break;
    default:
      queue = std::string(testing::kLabelQueue);
      draft.content_type = "raw";
      draft.content = fmt::format("RAW {}\r\n", n);
      draft.copies = 2;
      break;
  }
  draft.printer = queue;
  return testing::job_json(draft);
}

}  // namespace

int main(int argc, char** argv) {
  const int restarts = argc > 1 ? std::atoi(argv[1]) : 20;
  const int total = argc > 2 ? std::atoi(argv[2]) : 300;
  auto& cups = testing::CupsSandbox::shared();
  if (!cups.running()) {
    fmt::print(stderr, "private cupsd did not start: {}\n", cups.error());
    return 1;
  }
  cups.reset_all();
  testing::DevServiceOptions options =
      testing::DevServiceOptions::with_tokens({std::string(kToken)}, 5s);
  // A job handed to a client that was killed before its acknowledgement comes again soon.
  options.extra_args = {"--redeliver-ms", "5000"};
  testing::DevService service(options);
  testing::ClientProcess client(service.base_url(), kToken);

  std::vector<Sent> sent;
  std::mutex sent_mutex;
  std::atomic<bool> feeding{true};
  // The feed is spread over about 2.5 s per restart: the defaults give 20 * 2500 / 300 = 166 ms in
  // integer division. The max(1, …) guards against zero input, and the pace falls to 0 ms when
  // total exceeds restarts * 2500.
  const auto pace = std::chrono::milliseconds(std::max(1, restarts) * 2500 / std::max(1, total));
  std::thread feeder([&] {
    for (int n = 0; n < total; ++n) {
      std::string queue;
      auto job = job_of(n, queue);
      const std::string title(job.at("title").as_string());
      const auto id = service.enqueue_job(kToken, job);
      {
        const std::lock_guard lock(sent_mutex);
        // The copy count repeats job_of's n % 3 == 2 case and must stay in step with it.
        sent.push_back({id, title, queue, n % 3 == 2 ? 2 : 1});
      }
      std::this_thread::sleep_for(pace);
    }
    feeding = false;
  });

  // A fixed seed makes the uptimes the same on every run.
  std::mt19937 random(4711);
  std::uniform_int_distribution<int> uptime_ms(800, 4000);
  int terms = 0;
  int kills = 0;
  for (int round = 0; round < restarts; ++round) {
    if (!client.start()) {
      fmt::print(stderr, "start: {}\n", client.error());
      return 1;
    }
    client.wait_for_log(testing::kFirstPollAfterHeartbeat, 30s);
    std::this_thread::sleep_for(std::chrono::milliseconds(uptime_ms(random)));
    // Even rounds quit and odd rounds kill, so an odd restart count gives one more SIGTERM.
    const bool term = round % 2 == 0;
    client.signal(term ? SIGTERM : SIGKILL);
    // An empty code means the client was still running after 60 s; the next round starts it again
    // anyway.
    const auto code = client.wait_exit(60s);
    (term ? terms : kills) += 1;
    fmt::print("restart {:2}: {} -> {}\n", round + 1, term ? "SIGTERM" : "SIGKILL",
               code ? std::to_string(*code) : std::string("still running"));
  }
  // After the join no thread writes `sent`, so the reads below need no lock.
  feeder.join();

  // The last start tells what the kills left and prints what is still queued.
  if (!client.start()) return 1;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  std::size_t open = 0;
  // `open` is recounted on each pass; the count from the last pass is the one reported when the
  // deadline ends the loop.
  for (;;) {
    open = 0;
    for (const auto& job : sent) {
      const auto record = service.job(job.id);
      if (!record || record->statuses.empty()) ++open;
    }
    if (open == 0 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  // Letting every queue drain first means the byte counts below include jobs that were still
  // printing.
  for (const auto& queue : cups.queue_names()) cups.wait_idle(queue, 60s);

  std::map<std::string, int> printed;  // title -> completed cupsd jobs with bytes
  for (const auto& queue : cups.queue_names()) {
    for (const auto& job : cups.jobs(queue)) {
      if (!job.bytes.empty()) ++printed[job.name];
    }
  }
  int completed_once = 0;
  int completed_not_once = 0;
  int failed_with_reason = 0;
  int failed_printed = 0;
  int failed_without_reason = 0;
  int reported_twice = 0;
  std::map<std::string, int> reasons;
  for (const auto& job : sent) {
    const auto record = service.job(job.id);
    // Jobs without a status are already counted in `open`.
    if (!record || record->statuses.empty()) continue;
    // A repeated report is printed but does not make the run fail.
    if (record->statuses.size() > 1) ++reported_twice;
    const auto& last = record->statuses.back();
    if (last.status == "completed") {
      (printed[job.title] == job.copies ? completed_once : completed_not_once) += 1;
    } else if (last.message.empty()) {
      ++failed_without_reason;
    } else {
      ++failed_with_reason;
      // Messages are cut to 60 characters so that variants of one reason are grouped together.
      ++reasons[last.message.substr(0, 60)];
      if (printed[job.title] > 0) ++failed_printed;
    }
  }
  fmt::print("\nrestarts: {} (SIGTERM {}, SIGKILL {}), jobs: {}\n", terms + kills, terms, kills,
             sent.size());
  fmt::print("completed and printed once (each copy): {}\n", completed_once);
  fmt::print("completed but printed otherwise:        {}\n", completed_not_once);
  fmt::print("failed with a reason:                   {} ({} of them had printed)\n",
             failed_with_reason, failed_printed);
  fmt::print("failed without a reason:                {}\n", failed_without_reason);
  fmt::print("without a final status:                 {}\n", open);
  fmt::print("reported more than once:                {}\n", reported_twice);
  for (const auto& [reason, count] : reasons) fmt::print("  {:4} x {}\n", count, reason);
  // Failures with a reason, even ones that had printed, still pass.
  const bool ok = open == 0 && completed_not_once == 0 && failed_without_reason == 0;
  fmt::print("{}\n", ok ? "OK" : "NOT OK");
  return ok ? 0 : 1;
}
