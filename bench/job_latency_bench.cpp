// The main road's speed with real parts, measured side by side in one run:
//  (a) latency of one ZPL job from its enqueue at the dev service to the last byte in the CUPS
//      queue's output file, against `lp -d <queue> -o raw` of the same bytes to the same queue;
//  (b) throughput of a burst of small jobs that arrive in one poll reply, against the same
//      jobs submitted one after another with lp.
// Needs root (the private cupsd runs its filters as lp).
//
//   job_latency_bench [--jobs N] [--burst N]     defaults: 200 jobs, a burst of 1000

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bench_tools.hpp"
#include "core/log.hpp"
#include "support/e2e_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::testing::E2eFixture;
using quorvane::testing::JobDraft;
using quorvane::testing::kE2eToken;
using quorvane::testing::kLabelQueue;

struct Percentiles {
  double p50_ms = 0;
  double p99_ms = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.50), at(0.99)};
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string label(std::size_t n) {
  return fmt::format("^XA^FO40,40^A0N,40,40^FDPaket {:06}^FS^BY2^BCN,80^FD{:012}^FS^XZ\r\n", n,
                     n * 7919);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the queue's device file holds exactly `bytes`; false after the timeout.
bool wait_for_output(const std::filesystem::path& path, const std::string& bytes,
                     std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  std::error_code ec;
  while (Clock::now() < deadline) {
    if (std::filesystem::file_size(path, ec) == bytes.size() && !ec && read_file(path) == bytes) {
      return true;
    }
    std::this_thread::sleep_for(100us);
  }
  return false;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Until `n` jobs have passed the queue's filter and the queue is idle. Counts the sandbox's
// captures: cupsd forgets completed jobs beyond its history limit.
bool wait_for_printed(quorvane::testing::CupsSandbox& cups, std::size_t n) {
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (cups.jobs(kLabelQueue).size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return cups.wait_idle(kLabelQueue, std::chrono::minutes(1));
}

bool wait_until_polling(E2eFixture& e2e) { return e2e.service().wait_for_waiting_polls(1, 20s); }

int latency(E2eFixture& e2e, std::size_t jobs) {
  auto& cups = e2e.cups();
  const auto output = cups.output_path(kLabelQueue);
  const auto scratch = std::filesystem::temp_directory_path() / "quorvane-bench-label.zpl";
  std::vector<double> client_ms;
  std::vector<double> lp_ms;

  for (std::size_t i = 0; i < jobs; ++i) {
    // Client road: the poller waits in a held poll when the job is enqueued.
    const auto client_bytes = label(2 * i);
    if (!wait_until_polling(e2e)) {
      std::fprintf(stderr, "the poller is not polling\n");
      return 1;
    }
    JobDraft draft;
    draft.printer = std::string(kLabelQueue);
    draft.content = client_bytes;
    const auto start = Clock::now();
    const auto id = e2e.enqueue(draft);
    if (!wait_for_output(output, client_bytes)) {
      std::fprintf(stderr, "job %s never reached the queue's file\n", id.c_str());
      return 1;
    }
    client_ms.push_back(millis(Clock::now() - start));
    if (!e2e.wait_for_status(id) || !cups.wait_idle(kLabelQueue)) return 1;

    // Baseline: the same kind of bytes through lp.
    const auto lp_bytes = label(2 * i + 1);
    write_file(scratch, lp_bytes);
    const auto lp_start = Clock::now();
    if (quorvane::bench::run_quiet(
            {"lp", "-s", "-d", std::string(kLabelQueue), "-o", "raw", scratch.string()}) != 0 ||
        !wait_for_output(output, lp_bytes)) {
      std::fprintf(stderr, "lp job %zu never reached the queue's file\n", i);
      return 1;
    }
    lp_ms.push_back(millis(Clock::now() - lp_start));
    if (!cups.wait_idle(kLabelQueue)) return 1;
  }
  std::filesystem::remove(scratch);

  const auto client = percentiles(client_ms);
  const auto lp = percentiles(lp_ms);
  std::printf("(a) latency, enqueue -> last byte in the queue's file, %zu ZPL jobs each\n", jobs);
  std::printf("    %-22s p50 %8.2f ms   p99 %8.2f ms\n", "client (poller)", client.p50_ms,
              client.p99_ms);
  std::printf("    %-22s p50 %8.2f ms   p99 %8.2f ms\n", "lp -d <queue> -o raw", lp.p50_ms,
              lp.p99_ms);
  std::printf("    ratio client/lp       p50 %8.2f      p99 %8.2f\n", client.p50_ms / lp.p50_ms,
              client.p99_ms / lp.p99_ms);
  return 0;
}

int throughput(E2eFixture& e2e, std::size_t burst) {
  auto& cups = e2e.cups();
  cups.reset(kLabelQueue);
  if (!wait_until_polling(e2e)) return 1;

  boost::json::array reply;
  for (std::size_t i = 0; i < burst; ++i) {
    JobDraft draft;
    draft.title = fmt::format("Burst {}", i);
    draft.printer = std::string(kLabelQueue);
    draft.content = label(i);
    reply.push_back(quorvane::testing::job_json(draft));
  }
  const auto start = Clock::now();
  const auto ids = e2e.service().enqueue_jobs(kE2eToken, reply);
  // Jobs are handled in reply order: the last report closes the burst.
  if (ids.empty() || !e2e.wait_for_status(ids.back(), std::chrono::minutes(10))) {
    std::fprintf(stderr, "the burst was not reported in time\n");
    return 1;
  }
  const double reported_s = millis(Clock::now() - start) / 1000.0;
  std::size_t reported_failed = 0;
  for (const auto& id : ids) {
    const auto statuses = e2e.service().statuses(id);
    reported_failed += statuses.empty() || statuses.front().status != "completed";
  }
  if (!wait_for_printed(cups, burst - reported_failed)) {
    std::fprintf(stderr, "the queue did not finish the burst\n");
    return 1;
  }
  const double printed_s = millis(Clock::now() - start) / 1000.0;
  // Each job's title names it: printed once means its title is among the queue's jobs once.
  std::map<std::string, int> seen;
  for (const auto& job : cups.jobs(kLabelQueue)) ++seen[job.name];
  const auto received = cups.jobs(kLabelQueue).size();
  std::size_t once = 0;
  for (std::size_t i = 0; i < burst; ++i) once += seen[fmt::format("Burst {}", i)] == 1;

  // Baseline: the same jobs one after another through lp.
  cups.reset(kLabelQueue);
  const auto scratch = std::filesystem::temp_directory_path() / "quorvane-bench-burst.zpl";
  const auto lp_start = Clock::now();
  for (std::size_t i = 0; i < burst; ++i) {
    write_file(scratch, label(i));
    if (quorvane::bench::run_quiet(
            {"lp", "-s", "-d", std::string(kLabelQueue), "-o", "raw", scratch.string()}) != 0) {
      std::fprintf(stderr, "lp failed at job %zu\n", i);
      return 1;
    }
  }
  const double lp_submitted_s = millis(Clock::now() - lp_start) / 1000.0;
  if (!wait_for_printed(cups, burst)) return 1;
  const double lp_printed_s = millis(Clock::now() - lp_start) / 1000.0;
  std::filesystem::remove(scratch);

  const auto rate = [](std::size_t n, double s) { return static_cast<double>(n) / s; };
  std::printf(
      "(b) throughput, %zu small ZPL jobs in one poll reply into a cupsd with its default "
      "limits: %zu printed exactly once, %zu reported failed (%zu reached the queue)\n",
      burst, once, reported_failed, received);
  std::printf(
      "    %-22s all reported %7.2f s (%7.1f jobs/s)   all printed %7.2f s (%7.1f jobs/s)\n",
      "client (poller)", reported_s, rate(burst, reported_s), printed_s, rate(burst, printed_s));
  std::printf(
      "    %-22s all submitted %6.2f s (%7.1f jobs/s)   all printed %7.2f s (%7.1f jobs/s)\n",
      "lp, one after another", lp_submitted_s, rate(burst, lp_submitted_s), lp_printed_s,
      rate(burst, lp_printed_s));
  std::printf("    ratio client/lp (printed jobs/s) %.2f\n",
              rate(burst, printed_s) / rate(burst, lp_printed_s));
  return 0;
}

std::size_t number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) return 0;
  return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t jobs = 200;
  std::size_t burst = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--jobs") {
      jobs = number_after(i, argc, argv);
    } else if (arg == "--burst") {
      burst = number_after(i, argc, argv);
    } else {
      std::fprintf(stderr, "usage: %s [--jobs N] [--burst N]\n", argv[0]);
      return 2;
    }
  }

  E2eFixture e2e;
  if (!e2e.ready()) {
    std::fprintf(stderr, "%s\n", e2e.reason().c_str());
    return 1;
  }
  // The product logs INFO and above; the capture logger keeps them in memory.
  quorvane::core::log::set_max_level(quorvane::core::log::Level::Info);
  quorvane::network::PollerTimings timings;  // the product's durations
  auto poller = e2e.start_poller(kE2eToken, timings);

  int status = 0;
  if (jobs > 0) status |= latency(e2e, jobs);
  if (burst > 0) status |= throughput(e2e, burst);
  if (poller.failed_count() != 0) {
    std::fprintf(stderr, "%llu job(s) failed\n",
                 static_cast<unsigned long long>(poller.failed_count()));
    status = 1;
  }
  return status;
}
