/*
 * Small helpers for benchmark figures: the median of rounds, a min / median / max line, and
 * spawning a PATH program with its standard output sent to /dev/null. run_quiet and run_measured
 * share spawn_and_wait, which waits with wait4 to collect the child's resource usage. run_measured
 * adds a wall clock around the spawn and wait.
 */
#include "common/bench_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace quorvane::bench {

// Sorts a copy: {3, 1, 2, 10} becomes 1, 2, 3, 10 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

struct Spawned {
  int status = -1;
  rusage usage{};
};

// argv needs char*, so the strings are taken by non-const reference and must outlive the spawn.
Spawned spawn_and_wait(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawnp searches PATH; standard error is inherited.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Spawned result;
  if (spawned != 0) return result;
  int status = 0;
  wait4(pid, &status, 0, &result.usage);
  // A child ended by a signal also counts as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

ToolRun run_measured(std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  const Spawned run = spawn_and_wait(args);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  // Wall time includes the spawn; a failed spawn leaves usage zeroed, so its CPU time is 0.
  return {run.status, seconds(run.usage.ru_utime) + seconds(run.usage.ru_stime),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

std::string spread(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  char buffer[128];
  // The format repeats three times: {1, 2, 4} with "%.2f" gives "1.00 / 2.00 / 4.00"; longer text
  // is cut at 127 chars.
  const std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(buffer, sizeof buffer, f.c_str(), *lo, median(values), *hi);
  return buffer;
}

int run_quiet(std::vector<std::string> args) { return spawn_and_wait(args).status; }

int count_after(int& i, int argc, char** argv) {
  // "-n 3" gives 3; "0" or a non-number gives 1, yet the next argument is consumed whenever one
  // exists.
  return i + 1 < argc ? std::max(1, std::atoi(argv[++i])) : 1;
}

}  // namespace quorvane::bench
