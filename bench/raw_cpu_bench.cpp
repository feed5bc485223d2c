// CPU time and read calls per raw job, side by side in one run against the private cupsd:
//   - the client's way: print_raw through the CUPS spooler, logging to a file as the program
//     does;
//   - a loop of libcups submissions on one connection (the queue looked up once; Create-Job,
//     Send-Document, write, finish per job), the least a program can do for a raw job.
// Batches alternate between the two; between batches the queue empties, so cupsd's job list
// is alike for both. Needs root (the private cupsd).
//
//   raw_cpu_bench [--jobs N] [--rounds R] [--only client|libcups]
//     defaults: 300 jobs per batch, 3 rounds, both ways; --only runs one way, for counting its
//     system calls from outside (perf stat -i -e 'syscalls:sys_enter_*').

#include <cups/cups.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bench_queue.hpp"
#include "common/bench_tools.hpp"
#include "core/file_logger.hpp"
#include "core/log.hpp"
#include "platform/spooler_cups.hpp"
#include "printing/raw.hpp"
#include "support/cups_sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::bench::median;
using quorvane::testing::CupsSandbox;
using quorvane::testing::kLabelQueue;

struct Usage {
  double cpu_s = 0;
  double sys_s = 0;
  long long reads = 0;  // read calls on files (syscr; socket receives do not count)
  double wall_s = 0;
};

Usage now() {
  Usage u;
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  u.cpu_s = seconds(r.ru_utime) + seconds(r.ru_stime);
  u.sys_s = seconds(r.ru_stime);
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") u.reads = value;
  }
  u.wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return u;
}

Usage since(const Usage& start) {
  const Usage end = now();
  return {end.cpu_s - start.cpu_s, end.sys_s - start.sys_s, end.reads - start.reads,
          end.wall_s - start.wall_s};
}

Usage client_batch(quorvane::platform::Spooler& spooler, int jobs, int base) {
  const Usage start = now();
  for (int i = 0; i < jobs; ++i) {
    const std::string data = quorvane::bench::raw_label(base + i);
    const auto printed = quorvane::printing::print_raw(
        spooler, kLabelQueue, fmt::format("Etikett {}", base + i),
        {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!printed) {
      std::fprintf(stderr, "client job failed: %s\n", printed.error().text.c_str());
      std::exit(1);
    }
  }
  return since(start);
}

Usage libcups_batch(int jobs, int base) {
  const Usage start = now();
  try {
    quorvane::bench::libcups_raw_jobs(kLabelQueue, jobs, base);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 300;
  int rounds = 3;
  std::string_view only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--jobs") {
      jobs = quorvane::bench::count_after(i, argc, argv);
    } else if (arg == "--rounds") {
      rounds = quorvane::bench::count_after(i, argc, argv);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--jobs N] [--rounds R] [--only client|libcups]\n", argv[0]);
      return 2;
    }
  }
  auto& cups = CupsSandbox::shared();
  if (!cups.running()) {
    std::fprintf(stderr, "private cupsd did not start: %s\n", cups.error().c_str());
    return 1;
  }
  cups.reset_all();
  // The program's own logging: every INFO line into a log file.
  const auto log_file = cups.root() / "raw_cpu_bench.log";
  auto logger = quorvane::core::FileLogger::open(log_file);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().c_str());
    return 1;
  }
  quorvane::core::log::set_logger(*logger);
  quorvane::core::log::set_max_level(quorvane::core::log::Level::Info);
  const auto spooler = quorvane::platform::make_cups_spooler();

  // Warm both ways up (first connection, first lookup), then let the queue empty.
  if (only != "libcups") client_batch(*spooler, 5, 0);
  if (only != "client") libcups_batch(5, 0);
  cups.wait_idle(kLabelQueue, 60s);

  std::vector<double> client_cpu;
  std::vector<double> loop_cpu;
  std::vector<double> client_reads;
  std::vector<double> loop_reads;
  std::vector<double> client_wall;
  std::vector<double> loop_wall;
  std::vector<double> client_sys;
  std::vector<double> loop_sys;
  int base = 100;
  for (int r = 0; r < rounds; ++r) {
    const Usage c = only == "libcups" ? Usage{} : client_batch(*spooler, jobs, base);
    base += jobs;
    cups.wait_idle(kLabelQueue, 120s);
    const Usage l = only == "client" ? Usage{} : libcups_batch(jobs, base);
    base += jobs;
    cups.wait_idle(kLabelQueue, 120s);
    client_cpu.push_back(c.cpu_s * 1e6 / jobs);
    loop_cpu.push_back(l.cpu_s * 1e6 / jobs);
    client_reads.push_back(static_cast<double>(c.reads) / jobs);
    loop_reads.push_back(static_cast<double>(l.reads) / jobs);
    client_wall.push_back(c.wall_s * 1e6 / jobs);
    loop_wall.push_back(l.wall_s * 1e6 / jobs);
    client_sys.push_back(c.sys_s * 1e6 / jobs);
    loop_sys.push_back(l.sys_s * 1e6 / jobs);
  }
  std::printf("CPU per raw job, %d jobs per batch, median of %d rounds\n", jobs, rounds);
  std::printf(
      "    (the submission alone, timed in this process: the program's whole cost per job\n"
      "    is user_path_bench (a), beside a lean client)\n");
  std::printf("    %-34s %6.0f us CPU (%5.0f in the kernel) %6.0f us wall %5.1f file reads\n",
              "client (print_raw, CUPS spooler)", median(client_cpu), median(client_sys),
              median(client_wall), median(client_reads));
  std::printf("    %-34s %6.0f us CPU (%5.0f in the kernel) %6.0f us wall %5.1f file reads\n",
              "libcups loop, one connection", median(loop_cpu), median(loop_sys), median(loop_wall),
              median(loop_reads));
  std::printf("    ratio client/libcups              %8.2f\n",
              median(client_cpu) / median(loop_cpu));
  quorvane::core::log::set_logger(nullptr);
  return 0;
}
