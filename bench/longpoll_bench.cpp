// How fast a waiting long poll learns of a new job, against a plain request round trip over
// the same loopback connection kind. Both run side by side in one process against one dev
// service; the summary prints their p50/p99 and the ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "async/runtime.hpp"
#include "network/api_client.hpp"
#include "support/devservice_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::network::ApiClient;

constexpr const char* kToken = "bench";
// Both benchmarks take the same number of samples. With 400 samples, p50 is index 199 and p99 is
// index 395 of the sorted list.
constexpr int kIterations = 400;

// Globals, because benchmark functions receive only the State. They are created in main before the
// run and reset before Shutdown, the client first.
std::unique_ptr<quorvane::testing::DevService> g_service;
std::unique_ptr<ApiClient> g_client;

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};
// Filled by report when each benchmark ends and read by main's summary. They stay zero if a
// benchmark did not run.
Percentiles g_round_trip;
Percentiles g_wake;

// Takes the samples by value, sorts that copy and picks the element at floor(q * (n - 1)). For
// example, n = 400 and q = 0.99 gives index 395.
Percentiles percentiles(std::vector<double> samples_us) {
  if (samples_us.empty()) return {};
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples_us.size() - 1));
    return samples_us[index];
  };
  return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Also publishes the percentiles as counters in the benchmark's own output table.
void report(benchmark::State& state, const std::vector<double>& samples, Percentiles& out) {
  out = percentiles(samples);
  state.counters["p50_us"] = out.p50_us;
  state.counters["p99_us"] = out.p99_us;
}

// A heartbeat: one request, one reply, nothing held.
void BM_PlainRoundTrip(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = quorvane::async::block_on(g_client->heartbeat());
    const auto elapsed = Clock::now() - start;
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    samples.push_back(micros(elapsed));
    // With UseManualTime, this measured interval is the iteration's reported time.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  report(state, samples, g_round_trip);
}

// From just before the job is handed to the service until the waiting poll has its reply.
void BM_EnqueueToPollReply(benchmark::State& state) {
  std::vector<double> samples;
  const auto job = boost::json::object{{"title", "bench"},
                                       {"contentType", "raw"},
                                       {"contentBase64", "QQ=="},
                                       {"contentSizeBytes", 1},
                                       {"documentType", "bench"}};
  for (auto _ : state) {
    // Written on the runtime's thread and read here after the future completes. The shared_ptr
    // keeps it alive for the coroutine, and the raw steady_clock count fits in an atomic.
    auto answered = std::make_shared<std::atomic<Clock::rep>>(0);
    auto poll = boost::asio::co_spawn(
        quorvane::async::executor(),
        [answered]() -> quorvane::async::Task<bool> {
          auto jobs = co_await g_client->poll();
          // Timestamped inside the coroutine as the reply arrives, so handing the result back to
          // this thread through the future is not counted.
          answered->store(Clock::now().time_since_epoch().count());
          co_return jobs && jobs->size() == 1;
        }(),
        boost::asio::use_future);
    // The job is enqueued only once the service holds the poll. Otherwise the poll could find the
    // job already waiting and return at once, which would not measure a wake-up.
    if (!g_service->wait_for_waiting_polls(1, 10s)) {
      state.SkipWithError("the poll was never held");
      break;
    }
    // The clock starts after the poll is held, so the time spent waiting for it is excluded.
    const auto start = Clock::now();
    g_service->enqueue_job(kToken, job);
    // Blocks until the coroutine ends. It yields false if the poll failed or did not carry exactly
    // one job.
    if (!poll.get()) {
      state.SkipWithError("the poll did not return the job");
      break;
    }
    // Rebuilds the stored count as a steady_clock time point, the same clock as start, so the
    // difference is valid.
    const auto elapsed = Clock::time_point(Clock::duration(answered->load())) - start;
    samples.push_back(micros(elapsed));
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  report(state, samples, g_wake);
}

BENCHMARK(BM_PlainRoundTrip)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnqueueToPollReply)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_service = std::make_unique<quorvane::testing::DevService>(
      quorvane::testing::DevServiceOptions::with_tokens({kToken}, 30s));
  auto client = ApiClient::create(g_service->base_url(), kToken);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }
  g_client = std::make_unique<ApiClient>(std::move(*client));

  benchmark::RunSpecifiedBenchmarks();

  // The summary needs a positive p50 from both benchmarks, which also avoids dividing by zero.
  if (g_round_trip.p50_us > 0 && g_wake.p50_us > 0) {
    fmt::print(
        "\nplain round trip      p50 {:8.1f} us  p99 {:8.1f} us\n"
        "enqueue -> poll reply p50 {:8.1f} us  p99 {:8.1f} us\n"
        "ratio (wake / round trip)  p50 {:.2f}  p99 {:.2f}\n",
        g_round_trip.p50_us, g_round_trip.p99_us, g_wake.p50_us, g_wake.p99_us,
        g_wake.p50_us / g_round_trip.p50_us, g_wake.p99_us / g_round_trip.p99_us);
  }
  // The client is destroyed before the service it talks to.
  g_client.reset();
  g_service.reset();
  benchmark::Shutdown();
  return 0;
}
