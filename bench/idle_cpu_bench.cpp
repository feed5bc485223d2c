// CPU time that connected but idle pollers cost: the pollers of N tokens connected through
// connect_all against the dev service (which holds every poll open, as the real service does),
// the product's durations, nothing to print. The same process is first measured for the same
// time with no poller, side by side, so the figure is what the pollers add.
// Needs root (connect_all lists the private cupsd's printers).
//
//   idle_cpu_bench [--seconds S] [--pollers N]   defaults: IDLE_SECONDS or 60 s, 10 pollers

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/connect.hpp"
#include "core/log.hpp"
#include "support/e2e_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::testing::E2eFixture;

// Returns user plus system CPU time of the whole process, all threads included, in seconds. For
// example, user 1 s 250000 µs plus system 0 s 500000 µs gives 1.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sample {
  double cpu_s = 0;
  double wall_s = 0;
};

// Only this thread sleeps, so the CPU counted in between is spent by the process's other threads.
// The wall time is returned as well, so any oversleep shows up in the printed percentages.
Sample measure(std::chrono::seconds duration) {
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  std::this_thread::sleep_for(duration);
  return {cpu_seconds() - cpu_start,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count()};
}

// Consumes the next argument. A missing value or a non-numeric one yields 0, which the positivity
// check in main rejects.
long number_after(int& i, int argc, char** argv) {
  if (i + 1 >= argc) return 0;
  return std::strtol(argv[++i], nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  // The environment only sets the default; a later --seconds overrides it.
  if (const char* env = std::getenv("IDLE_SECONDS")) seconds = std::strtol(env, nullptr, 10);
  long count = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds") {
      seconds = number_after(i, argc, argv);
    } else if (arg == "--pollers") {
      count = number_after(i, argc, argv);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--pollers N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0 || count <= 0) {
    std::fprintf(stderr, "--seconds and --pollers need positive numbers\n");
    return 2;
  }

  quorvane::testing::E2eOptions options;
  // Drops the fixture's default tokens so that exactly `count` tokens exist. Token i appears on
  // both sides with the same text; for example, i = 3 gives "idle-3".
  options.tokens.clear();
  quorvane::core::AppConfig config;
  for (long i = 0; i < count; ++i) {
    const auto token = fmt::format("idle-{}", i);
    options.tokens.push_back(token);
    config.tokens.push_back({fmt::format("{}", i), fmt::format("Standort {}", i), token, true});
  }
  E2eFixture e2e(options);
  if (!e2e.ready()) {
    std::fprintf(stderr, "%s\n", e2e.reason().c_str());
    return 1;
  }
  quorvane::core::log::set_max_level(quorvane::core::log::Level::Info);
  config.server_url = e2e.service().base_url();
  quorvane::app::AppState state(config);
  const quorvane::app::ConnectEnv env{e2e.backends(), e2e.http_settings(), {}};

  const auto duration = std::chrono::seconds(seconds);
  // The baseline is taken first, with the fixture and state already alive but nothing connected.
  // Its CPU is what gets subtracted below.
  const auto idle = measure(duration);

  const auto connected =
      quorvane::async::block_on(quorvane::app::connect_all(state.pollers, state.config, env));
  if (!connected) {
    std::fprintf(stderr, "connect failed:\n%s\n", connected.error().c_str());
    return 1;
  }
  // Measuring starts only once the service holds one poll per token. That keeps the cost of
  // connecting out of the idle figure; the wait is capped at 20 s.
  if (!e2e.service().wait_for_waiting_polls(static_cast<int>(count), 20s)) {
    std::fprintf(stderr, "not every poller is polling\n");
    return 1;
  }
  const auto polling = measure(duration);
  // Stops the pollers after the measurement, so their shutdown is not counted.
  quorvane::async::block_on(quorvane::app::stop_all_pollers(state.pollers));

  // For example, 120 ms with pollers minus a 20 ms baseline, with 10 pollers, gives 10 ms added
  // per poller.
  const double added = polling.cpu_s - idle.cpu_s;
  std::printf("(c) CPU time over %ld s (wall %.1f s), %ld pollers connected and idle\n", seconds,
              polling.wall_s, count);
  std::printf("    %-26s %9.1f ms  (%.4f %% of one core)\n", "no poller (baseline)",
              idle.cpu_s * 1000, 100 * idle.cpu_s / idle.wall_s);
  std::printf("    %-26s %9.1f ms  (%.4f %% of one core)\n",
              fmt::format("{} pollers", count).c_str(), polling.cpu_s * 1000,
              100 * polling.cpu_s / polling.wall_s);
  std::printf("    added per poller           %9.2f ms per %ld s\n",
              added * 1000 / static_cast<double>(count), seconds);
  std::printf("    ratio pollers/baseline     %9.2f\n",
              idle.cpu_s > 0 ? polling.cpu_s / idle.cpu_s : 0.0);
  std::printf("    the program's own total at rest, beside a lean client: user_path_bench (e)\n");
  return 0;
}
