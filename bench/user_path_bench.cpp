// The user's path, measured on the real program: the quorvane binary runs headless in a
// throwaway home, connected to the dev service with one token, printing into the private
// cupsd (200 queues). Its CPU time is read from /proc/<pid>/stat around each piece of work;
// the references do the same work in the same run, and the rounds interleave the two:
//   (a) raw ZPL jobs, one poll reply of N, against a libcups loop of the same jobs on one
//       connection (the queue looked up once; Create-Job, Send-Document, write, finish), and
//       beside it the loop of cupsCreateJob, which looks the queue up for every job, and a lean
//       client doing all of the program's work on one thread: the same libcups loop plus the
//       poll, each job's acknowledgement and its status, with plain libcurl;
//   (b) raw jobs without a printer name against the same jobs naming the default queue;
//   (c) PDFs (10 pages of text; 10 photo pages scanned at the queue's resolution) at 300 and 600
//       dpi on queues that print in grey only, and the scans on colour queues: the program's CPU
//       against pdftoppm's (grey output for the grey queues), its wall time from enqueue to the
//       last byte in the queue's file against pdftoppm + lp of the same file, its bytes in the
//       queue against the document's, and its peak resident size above its idle size;
//   (d) the printer listing (in this process) against the lean request it makes: a
//       CUPS-Get-Printers of the attributes the listing reads plus the default, on one
//       connection; and the full cupsGetDests2 listing for comparison;
//   (e) start-up and rest: the program started headless with a token of its own, against the
//       lean client (bench/lean_client.cpp: one thread, libcups + libcurl), from the start of
//       the process to its registration at the service, and its resident size once it polls;
//   (f) text PDFs of 10 and 100 pages on a driver queue (CUPS's filters make the PostScript of a
//       PostScript printer) against lp of the same file to it: the
//       program's wall time from enqueue to the last byte in the queue's file against lp's from
//       its start to the same, its bytes in the queue against lp's, its peak above idle.
// Every ratio is shown as min / median / max over the rounds. Needs root (the private cupsd).
//
//   user_path_bench [--rounds R] [--jobs N] [--parts abcdef] [--compare PROGRAM]
//   defaults: 5 rounds, 200 raw jobs, every part. --compare runs another build of the program
//   beside it through the raw and PDF cases, in the same rounds (before and after a change).

#include <cups/cups.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/bench_pdf.hpp"
#include "common/bench_queue.hpp"
#include "common/bench_tools.hpp"
#include "platform/spooler_cups.hpp"
#include "printing/discovery.hpp"
#include "support/client_environment.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"
#include "support/e2e_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::bench::captures;
using quorvane::bench::PageKind;
using quorvane::bench::spread;
using quorvane::bench::wait_for_new_output;
using quorvane::testing::CupsSandbox;
using quorvane::testing::DevService;
using quorvane::testing::JobDraft;
using quorvane::testing::kLabelQueue;
using quorvane::testing::kOfficeQueue;

constexpr std::string_view kToken = "user-path-token";
constexpr std::string_view kCompareToken = "user-path-compare-token";
// Nobody polls for it but the lean client.
constexpr std::string_view kLeanToken = "user-path-lean-token";
// Programs that poll the dev service: each is back at its long poll when it is done.
int g_programs = 1;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program under test: started headless, stopped with SIGTERM.
class Program {
 public:
  Program(const fs::path& root, const std::string& server_url, std::string binary,
          std::string_view token)
      : root_(root), token_(token) {
    std::vector<std::string> env = quorvane::testing::client_environment(root);
    fs::create_directories(root / "data" / "Quorvane");
    std::ofstream(root / "data" / "Quorvane" / "config.json")
        << fmt::format(R"({{"server_url":"{}","tokens":[{{"id":"1","label":"Bench","token":"{}",)"
                       R"("enabled":true}}],"auto_start":false,"minimize_to_tray":true}})",
                       server_url, token);
    // The update check goes nowhere.
    env.insert(env.end(), {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"});
    std::vector<char*> envp = quorvane::testing::null_terminated(env);
    char* argv[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

  // User + kernel time of every thread so far, from /proc/<pid>/stat.
  double cpu_s() const {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid_) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // A field of /proc/<pid>/status in MiB ("VmRSS:", "VmHWM:").
  double status_mib(std::string_view field) const {
    std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid_) / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr) / 1024;
    }
    return 0;
  }

  // The peak resident size starts again from the current one.
  void reset_peak() const {
    std::ofstream(fs::path("/proc") / std::to_string(pid_) / "clear_refs") << "5";
  }

 private:
  fs::path root_;
  std::string token_;
  pid_t pid_ = -1;
};

struct StartFigures {
  double start_ms = 0;  // process start to the registration's arrival
  double rss_mib = 0;   // resident once it has polled for a while
  double idle_ms = 0;   // CPU of every thread over the rest window
};

constexpr auto kRest = 5s;

// Run time of every thread of pid so far, in ms (schedstat's nanoseconds: an idle program uses
// less than a clock tick in a window).
double threads_cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ns += std::strtod(read_file(task.path() / "schedstat").c_str(), nullptr);
  }
  return ns / 1e6;
}

// One start of a program (the client, or the lean client with its arguments) with a token that
// nobody else uses, so its registration is its own.
StartFigures start_and_rest(DevService& service, const fs::path& root, const std::string& binary,
                            bool lean, int round) {
  const std::string token = fmt::format("start-{}-{}", lean ? "lean" : "program", round);
  service.add_token(token);
  const auto registered = [&] {
    for (const auto& client : service.clients()) {
      if (client.token == token && client.registrations > 0) return true;
    }
    return false;
  };
  const auto started = Clock::now();
  StartFigures figures;
  const auto rest = [&](pid_t pid) {
    while (!registered()) {
      if (Clock::now() - started > 60s) throw std::runtime_error("no registration: " + binary);
      std::this_thread::sleep_for(1ms);
    }
    figures.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // Both are in their long poll well before the window ends.
    std::this_thread::sleep_for(1s);
    const double before = threads_cpu_ms(pid);
    std::this_thread::sleep_for(kRest);
    figures.idle_ms = threads_cpu_ms(pid) - before;
    std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:"))
        figures.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
  };
  if (!lean) {
    Program program(root / token, service.base_url(), binary, token);
    rest(program.pid());
    return figures;
  }
  std::vector<std::string> env = quorvane::testing::client_environment(root / token);
  std::vector<char*> envp = quorvane::testing::null_terminated(env);
  std::vector<std::string> args = {binary, service.base_url(), token};
  std::vector<char*> argv = quorvane::testing::null_terminated(args);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + binary);
  try {
    rest(pid);
  } catch (...) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return figures;
}

// Until every job has a status; false after the timeout.
bool wait_reported(DevService& service, const std::vector<std::string>& ids,
                   std::chrono::seconds timeout = 300s) {
  const auto deadline = Clock::now() + timeout;
  for (const auto& id : ids) {
    while (service.statuses(id).empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  return true;
}

// One poll reply of N raw labels, numbered from base.
boost::json::array raw_reply(int jobs, int base, const std::optional<std::string>& printer) {
  boost::json::array reply;
  for (int i = 0; i < jobs; ++i) {
    JobDraft draft;
    draft.title = fmt::format("Etikett {}", base + i);
    draft.printer = printer;
    draft.content = quorvane::bench::raw_label(base + i);
    reply.push_back(quorvane::testing::job_json(draft));
  }
  return reply;
}

// CPU per job of the program for N raw jobs in one poll reply.
double program_raw_us(Program& program, DevService& service, CupsSandbox& cups, int jobs, int base,
                      const std::optional<std::string>& printer) {
  if (!service.wait_for_waiting_polls(g_programs, 20s)) throw std::runtime_error("not polling");
  const boost::json::array reply = raw_reply(jobs, base, printer);
  const double before = program.cpu_s();
  const auto ids = service.enqueue_jobs(program.token(), reply);
  if (!wait_reported(service, ids)) throw std::runtime_error("raw jobs not reported");
  // Done once it polls again.
  if (!service.wait_for_waiting_polls(g_programs, 20s)) throw std::runtime_error("not polling");
  const double cpu = program.cpu_s() - before;
  for (const auto& id : ids) {
    if (service.statuses(id).front().status != "completed")
      throw std::runtime_error("raw job failed: " + service.statuses(id).front().message);
  }
  cups.wait_idle(printer.value_or(std::string(kOfficeQueue)), 120s);
  return cpu * 1e6 / jobs;
}

// CPU per job of the lean client for N raw jobs waiting in one poll reply.
double lean_client_raw_us(DevService& service, CupsSandbox& cups, int jobs, int base) {
  const boost::json::array reply = raw_reply(jobs, base, std::string(kLabelQueue));
  const auto ids = service.enqueue_jobs(kLeanToken, reply);
  const double start = thread_cpu_s();
  const int done = quorvane::bench::lean_client_raw_jobs(service.base_url(),
                                                         std::string(kLeanToken), kLabelQueue);
  const double cpu = thread_cpu_s() - start;
  if (done != jobs) throw std::runtime_error("the lean client got another number of jobs");
  cups.wait_idle(kLabelQueue, 120s);
  return cpu * 1e6 / jobs;
}

double libcups_raw_us(CupsSandbox& cups, int jobs, int base, quorvane::bench::Lookup lookup) {
  const double start = thread_cpu_s();
  quorvane::bench::libcups_raw_jobs(kLabelQueue, jobs, base, lookup);
  const double cpu = thread_cpu_s() - start;
  cups.wait_idle(kLabelQueue, 120s);
  return cpu * 1e6 / jobs;
}

struct PdfRun {
  double cpu_s = 0;
  double wall_s = 0;
  double bytes = 0;
  double peak_mib = 0;  // the program's peak resident size above its idle size
};

PdfRun program_pdf(Program& program, DevService& service, CupsSandbox& cups,
                   const std::string& queue, const std::string& content, const std::string& title) {
  if (!service.wait_for_waiting_polls(g_programs, 20s)) throw std::runtime_error("not polling");
  const std::size_t before = captures(cups, queue);
  JobDraft draft;
  draft.title = title;
  draft.printer = queue;
  draft.content_type = "pdf";
  draft.content = content;
  const auto job = quorvane::testing::job_json(draft);
  const double idle_mib = program.status_mib("VmRSS:");
  program.reset_peak();
  const double cpu_before = program.cpu_s();
  const auto start = Clock::now();
  const std::string id = service.enqueue_job(program.token(), job);
  PdfRun run;
  run.bytes = static_cast<double>(wait_for_new_output(cups, queue, before));
  run.wall_s = seconds_since(start);
  if (!wait_reported(service, {id})) throw std::runtime_error("pdf job not reported");
  if (!service.wait_for_waiting_polls(g_programs, 20s)) throw std::runtime_error("not polling");
  run.cpu_s = program.cpu_s() - cpu_before;
  run.peak_mib = program.status_mib("VmHWM:") - idle_mib;
  if (service.statuses(id).front().status != "completed")
    throw std::runtime_error("pdf job failed: " + service.statuses(id).front().message);
  cups.wait_idle(queue, 120s);
  return run;
}

// pdftoppm -jpeg of the whole file (grey output for a grey queue) and lp of it to the same
// queue.
PdfRun reference_pdf(CupsSandbox& cups, const std::string& queue, const fs::path& pdf, int dpi,
                     bool gray, const fs::path& scratch) {
  // JPEG pages, as a scan would be sent on.
  std::vector<std::string> args = {"pdftoppm", "-q", "-jpeg", "-r", std::to_string(dpi)};
  if (gray) args.emplace_back("-gray");
  args.insert(args.end(), {pdf.string(), (scratch / "page").string()});
  const auto tool = quorvane::bench::run_measured(args);
  if (tool.status != 0) throw std::runtime_error("pdftoppm failed");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch, ec)) fs::remove(e.path(), ec);
  const std::size_t before = captures(cups, queue);
  const auto start = Clock::now();
  if (quorvane::bench::run_quiet({"lp", "-s", "-d", queue, pdf.string()}) != 0)
    throw std::runtime_error("lp failed");
  wait_for_new_output(cups, queue, before);
  const double lp_s = seconds_since(start);
  cups.wait_idle(queue, 120s);
  return {tool.cpu_s, tool.wall_s + lp_s, 0};
}

// lp of the file to the queue: from its start to the last byte in the queue's file, and those
// bytes.
PdfRun lp_pdf(CupsSandbox& cups, const std::string& queue, const fs::path& pdf) {
  const std::size_t before = captures(cups, queue);
  const auto start = Clock::now();
  if (quorvane::bench::run_quiet({"lp", "-s", "-d", queue, pdf.string()}) != 0)
    throw std::runtime_error("lp failed");
  PdfRun run;
  run.bytes = static_cast<double>(wait_for_new_output(cups, queue, before));
  run.wall_s = seconds_since(start);
  cups.wait_idle(queue, 120s);
  return run;
}

// The lean request of the listing, on one connection.
void lean_listing(http_t* http) {
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri",
                                            "printer-type"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                kAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippDelete(cupsDoRequest(http, request, "/"));
  ippDelete(cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/"));
}

template <class F>
double cpu_ms_per_call(int calls, F f) {
  const double start = thread_cpu_s();
  for (int i = 0; i < calls; ++i) f();
  return (thread_cpu_s() - start) * 1e3 / calls;
}

struct PdfCase {
  std::string name;
  const fs::path* pdf;
  std::string queue;
  int dpi;
  bool gray;
  struct Figures {
    std::vector<double> cpu, wall, bytes, peak, program_cpu;
  };
  Figures figures;     // the program under test
  Figures compared{};  // the program of --compare
};

struct TextCase {
  std::string name;
  const fs::path* pdf;
  std::vector<double> seconds, time, bytes, peak;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int jobs = 200;
  std::string parts = "abcdef";
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds") {
      rounds = quorvane::bench::count_after(i, argc, argv);
    } else if (arg == "--jobs") {
      jobs = quorvane::bench::count_after(i, argc, argv);
    } else if (arg == "--parts" && i + 1 < argc) {
      parts = argv[++i];
    } else if (arg == "--compare" && i + 1 < argc) {
      compare = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds R] [--jobs N] [--parts abcdef] [--compare PROGRAM]\n",
                   argv[0]);
      return 2;
    }
  }
  auto part = [&parts](char p) { return parts.find(p) != std::string::npos; };
  try {
    auto& cups = CupsSandbox::shared();
    if (!cups.running()) throw std::runtime_error("private cupsd: " + cups.error());
    std::vector<std::string> extra;
    for (int i = 0; i < 197 - 3; ++i) extra.push_back(fmt::format("Filiale_{:03}", i));
    if (!cups.restart_with_extra_queues(extra)) throw std::runtime_error("200 queues failed");
    for (const auto& [name, dpi, color] :
         {std::tuple{"Bench_Grey_300", 300, false}, std::tuple{"Bench_Grey_600", 600, false},
          std::tuple{"Bench_Colour_600", 600, true}}) {
      if (!cups.add_queue(name, dpi, color)) throw std::runtime_error("queue " + std::string(name));
    }
    DevService service(quorvane::testing::DevServiceOptions::with_tokens(
        {std::string(kToken), std::string(kCompareToken), std::string(kLeanToken)}));

    const fs::path scratch = cups.root() / "user-path";
    const fs::path ppm = fs::exists("/dev/shm")
                             ? fs::path("/dev/shm") / fmt::format("quorvane-up-{}", getpid())
                             : scratch / "ppm";
    fs::create_directories(scratch);
    fs::create_directories(ppm);
    const fs::path text_pdf = scratch / "text-10.pdf";
    // Scanned at the resolution of the queue they print on, as an office scanner makes them.
    const fs::path scan_300_pdf = scratch / "scan-10-300.pdf";
    const fs::path scan_600_pdf = scratch / "scan-10-600.pdf";
    const fs::path text_100_pdf = scratch / "text-100.pdf";
    const std::vector<PageKind> text(10, PageKind::Text);
    const std::vector<PageKind> text_100(100, PageKind::Text);
    const std::vector<PageKind> scan(10, PageKind::Photo);
    if (!quorvane::bench::write_bench_pdf(text_pdf, text) ||
        !quorvane::bench::write_bench_pdf(text_100_pdf, text_100) ||
        !quorvane::bench::write_bench_pdf(scan_300_pdf, scan, 300) ||
        !quorvane::bench::write_bench_pdf(scan_600_pdf, scan, 600)) {
      throw std::runtime_error("could not write the documents");
    }
    const std::map<const fs::path*, std::string> contents = {
        {&text_pdf, read_file(text_pdf)},
        {&text_100_pdf, read_file(text_100_pdf)},
        {&scan_300_pdf, read_file(scan_300_pdf)},
        {&scan_600_pdf, read_file(scan_600_pdf)}};

    Program program(scratch / "program", service.base_url(), QUORVANE_CLIENT_BIN, kToken);
    std::optional<Program> other;
    if (!compare.empty()) {
      other.emplace(scratch / "compare", service.base_url(), compare, kCompareToken);
      g_programs = 2;
    }
    if (!service.wait_for_waiting_polls(g_programs, 60s) || !program.running() ||
        (other && !other->running()))
      throw std::runtime_error("the program does not poll");

    std::vector<PdfCase> pdfs = {
        {"text, grey, 300 dpi", &text_pdf, "Bench_Grey_300", 300, true, {}},
        {"text, grey, 600 dpi", &text_pdf, "Bench_Grey_600", 600, true, {}},
        {"scan, grey, 300 dpi", &scan_300_pdf, "Bench_Grey_300", 300, true, {}},
        {"scan, grey, 600 dpi", &scan_600_pdf, "Bench_Grey_600", 600, true, {}},
        {"scan, colour, 300 dpi", &scan_300_pdf, std::string(kOfficeQueue), 300, false, {}},
        {"scan, colour, 600 dpi", &scan_600_pdf, "Bench_Colour_600", 600, false, {}},
    };
    std::vector<TextCase> texts = {{"text, 10 pages", &text_pdf, {}, {}, {}, {}},
                                   {"text, 100 pages", &text_100_pdf, {}, {}, {}, {}}};
    // A driver queue: CUPS turns the PDF into PostScript for it, for lp's job and the program's.
    const std::string text_queue = "Bench_PostScript_300";
    if (part('f') && !cups.add_postscript_queue(text_queue, 300))
      throw std::runtime_error("queue " + text_queue);
    std::vector<double> raw_client, raw_loop, raw_ratio, unnamed, named, unnamed_ratio;
    std::vector<double> raw_lookups, raw_lookups_ratio, raw_lean, raw_lean_ratio;
    std::vector<double> raw_compared, raw_compared_ratio;
    std::vector<double> listing, lean, full, listing_ratio;
    std::vector<double> start_program, start_lean, start_ratio, rss_program, rss_lean, rss_ratio;
    std::vector<double> idle_program, idle_lean;
    const auto spooler = quorvane::platform::make_cups_spooler();
    quorvane::printing::Backends backends;
    backends.spooler = spooler;

    // Warm both ways up.
    program_raw_us(program, service, cups, 5, 0, std::string(kLabelQueue));
    libcups_raw_us(cups, 5, 0, quorvane::bench::Lookup::OncePerBatch);
    if (other) program_raw_us(*other, service, cups, 5, 0, std::string(kLabelQueue));
    int base = 100;
    // Printed after every round: a run cut short still shows what it measured.
    auto report = [&](int done) {
      std::printf("The real program fed by the dev service, %d rounds; min / median / max\n", done);
      if (part('a')) {
        std::printf("(a) raw job, %d per poll reply, CPU per job\n", jobs);
        std::printf("    program           %s us\n", spread(raw_client, "%.0f").c_str());
        std::printf("    libcups loop      %s us\n", spread(raw_loop, "%.0f").c_str());
        std::printf("    ratio             %s   (goal <= 1.2)\n", spread(raw_ratio).c_str());
        std::printf("    cupsCreateJob     %s us\n", spread(raw_lookups, "%.0f").c_str());
        std::printf("    ratio to that     %s\n", spread(raw_lookups_ratio).c_str());
        std::printf("    lean client       %s us   (the libcups loop + poll, ack, status)\n",
                    spread(raw_lean, "%.0f").c_str());
        std::printf("    ratio to that     %s\n", spread(raw_lean_ratio).c_str());
        if (other) {
          std::printf("    compared          %s us\n", spread(raw_compared, "%.0f").c_str());
          std::printf("    compared ratio    %s\n", spread(raw_compared_ratio).c_str());
        }
      }
      if (part('b')) {
        std::printf("(b) raw job without a printer name, 200 queues, CPU per job\n");
        std::printf("    unnamed           %s us\n", spread(unnamed, "%.0f").c_str());
        std::printf("    named             %s us\n", spread(named, "%.0f").c_str());
        std::printf("    ratio             %s   (goal <= 1.3)\n", spread(unnamed_ratio).c_str());
      }
      if (part('c')) {
        std::printf(
            "(c) PDF, 10 pages: program against pdftoppm (CPU), pdftoppm + lp (wall), and\n"
            "    its bytes in the queue against the document (text %zu KiB, scans at 300 and 600\n"
            "    dpi %zu and %zu KiB)\n",
            static_cast<std::size_t>(fs::file_size(text_pdf) / 1024),
            static_cast<std::size_t>(fs::file_size(scan_300_pdf) / 1024),
            static_cast<std::size_t>(fs::file_size(scan_600_pdf) / 1024));
        std::printf("    %-22s %-18s %-18s %-18s %-18s %s\n", "", "program CPU, s", "CPU ratio",
                    "wall ratio", "bytes / document", "peak above idle, MiB");
        auto row = [](const std::string& name, const PdfCase::Figures& f) {
          std::printf("    %-22s %-18s %-18s %-18s %-18s %s\n", name.c_str(),
                      spread(f.program_cpu).c_str(), spread(f.cpu).c_str(), spread(f.wall).c_str(),
                      spread(f.bytes, "%.1f").c_str(), spread(f.peak, "%.0f").c_str());
        };
        for (const auto& p : pdfs) {
          row(p.name, p.figures);
          if (other) row("  compared", p.compared);
        }
        if (other) std::printf("    (compared: %s)\n", compare.c_str());
        std::printf(
            "    goals for the scan: CPU <= 1.2, wall <= 1.0, bytes <= 8 at 600 dpi; peak\n"
            "    above idle <= one page image + 64 MiB (%.0f MiB at 600 dpi)\n",
            4960.0 * 7016 * 4 / (1 << 20) + 64);
      }
      if (part('f')) {
        std::printf("(f) text PDF on %s against lp of the same file to it\n", text_queue.c_str());
        std::printf("    %-22s %-18s %-18s %-18s %s\n", "", "program s", "time / lp", "bytes / lp",
                    "peak above idle, MiB");
        for (const auto& t : texts) {
          std::printf("    %-22s %-18s %-18s %-18s %s\n", t.name.c_str(), spread(t.seconds).c_str(),
                      spread(t.time).c_str(), spread(t.bytes, "%.2f").c_str(),
                      spread(t.peak, "%.0f").c_str());
        }
        std::printf("    goals: time <= 1.5, bytes <= 4, peak above idle <= 64 MiB\n");
      }
      if (part('d')) {
        std::printf("(d) printer listing, 200 queues, CPU per call\n");
        std::printf("    list_printers     %s ms\n", spread(listing).c_str());
        std::printf("    lean request      %s ms\n", spread(lean).c_str());
        std::printf("    cupsGetDests2     %s ms\n", spread(full).c_str());
        std::printf("    ratio             %s   (goal <= 1.5)\n", spread(listing_ratio).c_str());
      }
      if (part('e')) {
        std::printf("(e) headless start to the first registration, and resident size at rest\n");
        std::printf("    program start     %s ms\n", spread(start_program, "%.0f").c_str());
        std::printf("    lean client start %s ms\n", spread(start_lean, "%.0f").c_str());
        std::printf("    ratio             %s   (goal <= 1.5)\n", spread(start_ratio).c_str());
        std::printf("    program RSS       %s MiB\n", spread(rss_program, "%.1f").c_str());
        std::printf("    lean client RSS   %s MiB\n", spread(rss_lean, "%.1f").c_str());
        std::printf("    ratio             %s   (goal <= 2)\n", spread(rss_ratio).c_str());
        std::printf("    program at rest   %s ms CPU in %lld s, the whole process\n",
                    spread(idle_program).c_str(), static_cast<long long>(kRest.count()));
        std::printf("    lean client       %s ms CPU in %lld s\n", spread(idle_lean).c_str(),
                    static_cast<long long>(kRest.count()));
      }
      std::fflush(stdout);
    };
    for (int r = 0; r < rounds; ++r) {
      if (r > 0) report(r);
      std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
      if (part('e')) {
        const auto p = start_and_rest(service, scratch, QUORVANE_CLIENT_BIN, false, r);
        const auto l = start_and_rest(service, scratch, QUORVANE_LEAN_CLIENT, true, r);
        start_program.push_back(p.start_ms);
        start_lean.push_back(l.start_ms);
        start_ratio.push_back(p.start_ms / l.start_ms);
        rss_program.push_back(p.rss_mib);
        rss_lean.push_back(l.rss_mib);
        rss_ratio.push_back(p.rss_mib / l.rss_mib);
        idle_program.push_back(p.idle_ms);
        idle_lean.push_back(l.idle_ms);
      }
      if (part('a')) {
        const double c =
            program_raw_us(program, service, cups, jobs, base, std::string(kLabelQueue));
        base += jobs;
        const double l = libcups_raw_us(cups, jobs, base, quorvane::bench::Lookup::OncePerBatch);
        base += jobs;
        const double e = libcups_raw_us(cups, jobs, base, quorvane::bench::Lookup::EveryJob);
        base += jobs;
        const double m = lean_client_raw_us(service, cups, jobs, base);
        base += jobs;
        raw_lean.push_back(m);
        raw_lean_ratio.push_back(c / m);
        raw_client.push_back(c);
        raw_loop.push_back(l);
        raw_ratio.push_back(c / l);
        raw_lookups.push_back(e);
        raw_lookups_ratio.push_back(c / e);
        if (other) {
          const double o =
              program_raw_us(*other, service, cups, jobs, base, std::string(kLabelQueue));
          base += jobs;
          raw_compared.push_back(o);
          raw_compared_ratio.push_back(o / l);
        }
      }

      if (part('b')) {
        const double u = program_raw_us(program, service, cups, jobs, base, std::nullopt);
        base += jobs;
        const double n =
            program_raw_us(program, service, cups, jobs, base, std::string(kOfficeQueue));
        base += jobs;
        unnamed.push_back(u);
        named.push_back(n);
        unnamed_ratio.push_back(u / n);
      }

      for (auto& p : pdfs) {
        if (!part('c')) break;
        const std::string& content = contents.at(p.pdf);
        const auto client =
            program_pdf(program, service, cups, p.queue, content, fmt::format("{} {}", p.name, r));
        std::optional<PdfRun> compared;
        if (other) {
          compared = program_pdf(*other, service, cups, p.queue, content,
                                 fmt::format("{} {} (compared)", p.name, r));
        }
        const auto reference = reference_pdf(cups, p.queue, *p.pdf, p.dpi, p.gray, ppm);
        auto add = [&](PdfCase::Figures& f, const PdfRun& run) {
          f.cpu.push_back(run.cpu_s / reference.cpu_s);
          f.wall.push_back(run.wall_s / reference.wall_s);
          f.bytes.push_back(run.bytes / static_cast<double>(fs::file_size(*p.pdf)));
          f.peak.push_back(run.peak_mib);
          f.program_cpu.push_back(run.cpu_s);
        };
        add(p.figures, client);
        if (compared) add(p.compared, *compared);
      }

      for (auto& t : texts) {
        if (!part('f')) break;
        const auto client = program_pdf(program, service, cups, text_queue, contents.at(t.pdf),
                                        fmt::format("{} {}", t.name, r));
        const auto lp = lp_pdf(cups, text_queue, *t.pdf);
        t.seconds.push_back(client.wall_s);
        t.time.push_back(client.wall_s / lp.wall_s);
        t.bytes.push_back(client.bytes / lp.bytes);
        t.peak.push_back(client.peak_mib);
      }

      if (!part('d')) continue;
      http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                  30000, nullptr);
      const double a = cpu_ms_per_call(20, [&] { quorvane::printing::list_printers(backends); });
      const double b = cpu_ms_per_call(20, [&] { lean_listing(http); });
      const double f = cpu_ms_per_call(5, [&] {
        cups_dest_t* dests = nullptr;
        cupsFreeDests(cupsGetDests2(http, &dests), dests);
      });
      httpClose(http);
      listing.push_back(a);
      lean.push_back(b);
      full.push_back(f);
      listing_ratio.push_back(a / b);
    }

    report(rounds);
    std::error_code ignored;
    fs::remove_all(ppm, ignored);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
