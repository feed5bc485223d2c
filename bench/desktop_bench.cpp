// The whole desktop program against a bare WebKitGTK window showing a small page, side by side
// in one run, on a private session bus and X display (it starts itself again under
// tests/support/run-with-desktop.sh, with status-notifier-watcher as the tray host):
//   - time from the start of the process to the page's first paint. Both report the paint the
//     same way: two animation frames after the load finished (the first runs before the frame
//     is painted, the second after it). The program writes its DEBUG line "Page painted: ..."
//     to its log file, the bare window "painted" to its standard output; the benchmark watches
//     both files alike, every millisecond.
//   - PSS of the whole process tree (the program and every process below it: the WebKit web
//     and network processes, their sandbox's bwrap and xdg-dbus-proxy), summed from
//     /proc/<pid>/smaps_rollup once the tree is idle after the first paint (four samples 0.5 s
//     apart within 1 MB of each other).
// Each run gets fresh HOME and XDG folders, so caches are equally cold for both. One warm-up
// round, then DESKTOP_BENCH_ROUNDS rounds (default 5) alternating the two; medians are shown.
// Goals: first paint at most 1.2 times the bare window's, PSS at most the bare window's + 30 MB.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_tools.hpp"
#include "support/desktop_services.hpp"
#include "support/scratch_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorvane::bench::median;

constexpr const char* kInsideVariable = "QUORVANE_DESKTOP_BENCH_INSIDE";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessMemory {
  std::string name;
  double pss_mb = 0;
  double uss_mb = 0;  // pages of this process alone (private clean + private dirty)
};

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::vector<pid_t> tree(pid_t root) {
  const auto parent_of = parents();
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  return found;
}

std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::vector<ProcessMemory> out;
  for (pid_t pid : tree(root)) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::istringstream rollup(read_text(proc / "smaps_rollup"));
    ProcessMemory memory;
    bool seen = false;
    std::string line;
    while (std::getline(rollup, line)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      const double mb = std::stod(line.substr(colon + 1)) / 1024.0;
      if (key == "Pss") {
        memory.pss_mb = mb;
        seen = true;
      } else if (key == "Private_Clean" || key == "Private_Dirty") {
        memory.uss_mb += mb;
      }
    }
    if (!seen) continue;  // gone meanwhile
    memory.name = read_text(proc / "comm");
    if (!memory.name.empty() && memory.name.back() == '\n') memory.name.pop_back();
    out.push_back(std::move(memory));
  }
  return out;
}

double total_pss(const std::vector<ProcessMemory>& parts) {
  double sum = 0;
  for (const auto& p : parts) sum += p.pss_mb;
  return sum;
}

double total_uss(const std::vector<ProcessMemory>& parts) {
  double sum = 0;
  for (const auto& p : parts) sum += p.uss_mb;
  return sum;
}

struct RunResult {
  double first_paint_ms = 0;
  double pss_mb = 0;
  double uss_mb = 0;
  std::vector<ProcessMemory> parts;
};

struct Subject {
  std::string name;
  fs::path binary;
  // Relative to the run's scratch folder: where the paint marker appears.
  fs::path marker_file;
  std::string marker;
};

std::optional<RunResult> run_once(const Subject& subject) {
  const quorvane::testing::ScratchFolder scratch("quorvane-desktop-bench");
  const fs::path& root = scratch.path();
  for (const char* d : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const char* prefix : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                               "XDG_RUNTIME_DIR=", "QUORVANE_LOG="}) {
      replaced = replaced || var.starts_with(prefix);
    }
    if (!replaced) env.push_back(var);
  }
  for (const auto& [name, dir] :
       {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
        std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
        std::pair{"XDG_RUNTIME_DIR", "run"}}) {
    env.push_back(std::string(name) + "=" + (root / dir).string());
  }
  // The program's update check goes nowhere.
  env.insert(env.end(), {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                         "no_proxy=127.0.0.1,localhost,::1", "NO_PROXY=127.0.0.1,localhost,::1",
                         "NO_AT_BRIDGE=1"});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = subject.binary.string();
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (root / "stdout.txt").string();
  const std::string err = (root / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const auto started = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;

  std::optional<RunResult> result;
  const fs::path marker_file = root / subject.marker_file;
  std::optional<Clock::time_point> painted;
  while (Clock::now() - started < 60s) {
    if (read_text(marker_file).find(subject.marker) != std::string::npos) {
      painted = Clock::now();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (painted) {
    RunResult r;
    r.first_paint_ms = std::chrono::duration<double, std::milli>(*painted - started).count();
    // Idle: four samples in a row within 1 MB, at the earliest 2 s after the paint.
    std::this_thread::sleep_for(2s);
    std::vector<double> samples;
    const auto settle_until = Clock::now() + 30s;
    while (Clock::now() < settle_until) {
      r.parts = tree_memory(pid);
      samples.push_back(total_pss(r.parts));
      if (samples.size() >= 4) {
        const auto last = std::vector<double>(samples.end() - 4, samples.end());
        if (*std::max_element(last.begin(), last.end()) -
                *std::min_element(last.begin(), last.end()) <
            1.0)
          break;
      }
      std::this_thread::sleep_for(500ms);
    }
    r.pss_mb = samples.back();
    r.uss_mb = total_uss(r.parts);
    result = r;
  } else {
    std::fprintf(stderr, "%s: no first paint seen\n%s%s\n", subject.name.c_str(),
                 read_text(marker_file).c_str(), read_text(root / "stderr.txt").c_str());
  }

  if (pid > 0) {
    const auto below = tree(pid);
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (waitpid(pid, nullptr, WNOHANG) != pid && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The next run starts once this one's web processes are gone too.
    for (pid_t child : below) {
      while (kill(child, 0) == 0 && Clock::now() < deadline + 10s) std::this_thread::sleep_for(5ms);
    }
  }
  return result;
}

std::string breakdown(const std::vector<ProcessMemory>& parts) {
  std::map<std::string, double> by_name;
  for (const auto& p : parts) by_name[p.name] += p.pss_mb;
  std::string out;
  for (const auto& [name, mb] : by_name) {
    char line[128];
    std::snprintf(line, sizeof line, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), mb);
    out += line;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(kInsideVariable)) {
    // A private bus and display, as the desktop tests have them.
    setenv(kInsideVariable, "1", 1);
    std::vector<char*> args{const_cast<char*>(QUORVANE_RUN_WITH_DESKTOP), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("run-with-desktop.sh");
    return 1;
  }

  quorvane::testing::TrayWatcher watcher;
  if (!watcher.start()) {
    std::fprintf(stderr, "status-notifier-watcher did not start\n");
    return 1;
  }

  const char* rounds_text = std::getenv("DESKTOP_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
  const Subject subjects[] = {
      {"bare WebKitGTK", QUORVANE_BARE_WEBVIEW, "stdout.txt", "painted\n"},
      {"Quorvane", QUORVANE_CLIENT_BIN, "data/Quorvane/quorvane.log", "Page painted: "},
  };
  std::map<std::string, std::vector<RunResult>> results;
  for (int round = 0; round <= rounds; ++round) {
    for (const Subject& subject : subjects) {
      auto r = run_once(subject);
      if (!r) return 1;
      // Round 0 warms the disk cache and is not counted.
      if (round > 0) results[subject.name].push_back(std::move(*r));
    }
  }

  auto medians = [&](const std::string& name) {
    std::vector<double> paint;
    std::vector<double> pss;
    std::vector<double> uss;
    for (const auto& r : results[name]) {
      paint.push_back(r.first_paint_ms);
      pss.push_back(r.pss_mb);
      uss.push_back(r.uss_mb);
    }
    return std::tuple{median(paint), median(pss), median(uss)};
  };
  const auto [bare_paint, bare_pss, bare_uss] = medians("bare WebKitGTK");
  const auto [app_paint, app_pss, app_uss] = medians("Quorvane");
  const double paint_ratio = app_paint / bare_paint;
  const double pss_extra = app_pss - bare_pss;

  std::printf("desktop: whole program against a bare WebKitGTK window, medians of %d rounds\n",
              rounds);
  std::printf("%-34s %14s %12s %12s %12s\n", "", "bare WebKitGTK", "Quorvane", "ratio/extra",
              "goal");
  std::printf("%-34s %11.0f ms %9.0f ms %11.2fx %12s  %s\n", "start to first paint", bare_paint,
              app_paint, paint_ratio, "<= 1.20x", paint_ratio <= 1.2 ? "met" : "MISSED");
  std::printf("%-34s %11.1f MB %9.1f MB %+9.1f MB %12s  %s\n", "PSS with window and page, idle",
              bare_pss, app_pss, pss_extra, "<= +30 MB", pss_extra <= 30.0 ? "met" : "MISSED");
  // PSS splits a shared page among every process that maps it, other programs on the machine
  // included; the private part is what this tree alone holds.
  std::printf("%-34s %11.1f MB %9.1f MB %+9.1f MB\n", "of it private to the tree (USS)", bare_uss,
              app_uss, app_uss - bare_uss);
  std::printf("PSS by process, last round (MB):\n  bare WebKitGTK: %s\n  Quorvane:       %s\n",
              breakdown(results["bare WebKitGTK"].back().parts).c_str(),
              breakdown(results["Quorvane"].back().parts).c_str());
  return 0;
}
