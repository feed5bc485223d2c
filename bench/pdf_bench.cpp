// What a user waits for when a PDF prints, measured side by side in one run with real parts:
// from the job's enqueue at the dev service to its last byte in the CUPS queue's file, for a
// 30-page document of body text with one scanned-photo page, at 203, 300 and 600 dpi; against
//   - pdftoppm -r DPI on the same file, one process for all pages (rendering alone, amortised),
//   - lp of the same file to the same queue (what CUPS itself takes);
// with the client's peak resident size during the job and its resident size after it. Then
// 20 pages scanned at 600 dpi on the 600 dpi queue, for the memory bound: peak against one page
// image.
// The documents are drawn with cairo at the start. Needs root (the private cupsd).
//
//   pdf_bench [--reps N]     default 3 runs of each, the median reported

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_pdf.hpp"
#include "common/bench_queue.hpp"
#include "common/bench_tools.hpp"
#include "core/log.hpp"
#include "support/e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::bench::captures;
using quorvane::bench::median;
using quorvane::bench::PageKind;
using quorvane::bench::run_quiet;
using quorvane::testing::CupsSandbox;
using quorvane::testing::E2eFixture;
using quorvane::testing::JobDraft;

constexpr int kDpis[] = {203, 300, 600};
constexpr int kPages = 30;
constexpr int kScannedPages = 20;

std::string queue_for(int dpi) { return fmt::format("Bench_A4_{}", dpi); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "VmRSS" or "VmHWM" of this process in MiB.
double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field))
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
  }
  return 0;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct ClientRun {
  double seconds = 0;
  double peak_mib = 0;   // highest resident size during the job
  double after_mib = 0;  // resident size once the job is reported
};

// One PDF job through the poller: enqueue, wait for its bytes in the queue's file. The bench's
// own copies of the document are gone before the client gets the job, so the peak is the
// client's.
ClientRun client_job(E2eFixture& e2e, const std::string& queue, const fs::path& pdf,
                     const std::string& title) {
  auto& cups = e2e.cups();
  if (!e2e.service().wait_for_waiting_polls(1, 20s)) throw std::runtime_error("not polling");
  const std::size_t before = captures(cups, queue);
  std::string id;
  Clock::time_point start;
  {
    JobDraft draft;
    draft.title = title;
    draft.printer = queue;
    draft.content_type = "pdf";
    draft.content = read_file(pdf);
    reset_peak();
    start = Clock::now();
    id = e2e.enqueue(draft);
  }
  quorvane::bench::wait_for_new_output(cups, queue, before);
  ClientRun result;
  result.seconds = seconds_since(start);
  const auto status = e2e.wait_for_status(id, 300s);
  if (!status || status->status != "completed") {
    throw std::runtime_error(
        fmt::format("job {} not completed: {}", title, status ? status->message : "no status"));
  }
  result.peak_mib = status_mib("VmHWM:");
  // Done with the job once it polls again.
  if (!e2e.service().wait_for_waiting_polls(1, 20s)) throw std::runtime_error("not polling");
  result.after_mib = status_mib("VmRSS:");
  if (!cups.wait_idle(queue, 60s)) throw std::runtime_error("queue not idle");
  return result;
}

double pdftoppm_seconds(const fs::path& pdf, int dpi, const fs::path& scratch) {
  const auto start = Clock::now();
  if (run_quiet({"pdftoppm", "-q", "-r", std::to_string(dpi), pdf.string(),
                 (scratch / "page").string()}) != 0) {
    throw std::runtime_error("pdftoppm failed (poppler-utils)");
  }
  const double s = seconds_since(start);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch, ec)) fs::remove(e.path(), ec);
  return s;
}

double lp_seconds(CupsSandbox& cups, const std::string& queue, const fs::path& pdf) {
  const std::size_t before = captures(cups, queue);
  const auto start = Clock::now();
  if (run_quiet({"lp", "-s", "-d", queue, pdf.string()}) != 0)
    throw std::runtime_error("lp failed");
  quorvane::bench::wait_for_new_output(cups, queue, before);
  const double s = seconds_since(start);
  if (!cups.wait_idle(queue, 60s)) throw std::runtime_error("queue not idle");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--reps N]\n", argv[0]);
      return 2;
    }
  }

  E2eFixture e2e;
  if (!e2e.ready()) {
    std::fprintf(stderr, "%s\n", e2e.reason().c_str());
    return 1;
  }
  quorvane::core::log::set_max_level(quorvane::core::log::Level::Info);
  for (const int dpi : kDpis) {
    if (!e2e.cups().add_queue(queue_for(dpi), dpi)) {
      std::fprintf(stderr, "could not add the %d dpi queue\n", dpi);
      return 1;
    }
  }

  const fs::path scratch = e2e.cups().root() / "bench";
  const fs::path ppm = fs::exists("/dev/shm")
                           ? fs::path("/dev/shm") / fmt::format("quorvane-ppm-{}", getpid())
                           : scratch / "ppm";
  fs::create_directories(scratch);
  fs::create_directories(ppm);
  std::vector<PageKind> mixed(kPages, PageKind::Text);
  mixed[kPages / 2] = PageKind::Photo;
  const std::vector<PageKind> scanned(kScannedPages, PageKind::Photo);
  const fs::path mixed_pdf = scratch / "document-30.pdf";
  const fs::path scanned_pdf = scratch / "scan-20.pdf";
  if (!quorvane::bench::write_bench_pdf(mixed_pdf, mixed) ||
      !quorvane::bench::write_bench_pdf(scanned_pdf, scanned, 600)) {
    std::fprintf(stderr, "could not write the documents\n");
    return 1;
  }
  const auto mixed_size = fs::file_size(mixed_pdf);

  quorvane::network::PollerTimings timings;  // the product's durations
  auto poller = e2e.start_poller(quorvane::testing::kE2eToken, timings);
  const double idle_mib = status_mib("VmRSS:");

  int status = 0;
  try {
    std::printf(
        "PDF, %d pages (text, one scanned photo, %zu KiB), enqueue -> last byte in the "
        "queue's file; median of %d\n",
        kPages, static_cast<std::size_t>(mixed_size / 1024), reps);
    std::printf("%5s %10s %10s %10s %9s %9s %10s %10s %10s\n", "dpi", "client s", "pdftoppm s",
                "lp s", "client/s", "ppm/s", "ratio", "peak MiB", "after MiB");
    for (const int dpi : kDpis) {
      std::vector<double> client;
      std::vector<double> tool;
      std::vector<double> lp;
      double peak = 0;
      double after = 0;
      for (int r = 0; r < reps; ++r) {
        const ClientRun job =
            client_job(e2e, queue_for(dpi), mixed_pdf, fmt::format("Dokument {} dpi {}", dpi, r));
        client.push_back(job.seconds);
        peak = std::max(peak, job.peak_mib);
        after = std::max(after, job.after_mib);
        tool.push_back(pdftoppm_seconds(mixed_pdf, dpi, ppm));
        lp.push_back(lp_seconds(e2e.cups(), queue_for(dpi), mixed_pdf));
      }
      const double client_pps = kPages / median(client);
      const double tool_pps = kPages / median(tool);
      std::printf("%5d %10.2f %10.2f %10.2f %9.1f %9.1f %9.2fx %10.0f %10.0f\n", dpi,
                  median(client), median(tool), median(lp), client_pps, tool_pps,
                  client_pps / tool_pps, peak, after);
    }

    // The memory bound: the scanned document at 600 dpi.
    const double page_image_mib = 4960.0 * 7016 * 4 / (1 << 20);
    const ClientRun scan = client_job(e2e, queue_for(600), scanned_pdf, "Scan 600 dpi");
    const double scan_tool = pdftoppm_seconds(scanned_pdf, 600, ppm);
    std::printf("\n%d scanned pages at 600 dpi: client %.2f s, pdftoppm %.2f s (%.2fx)\n",
                kScannedPages, scan.seconds, scan_tool, scan_tool / scan.seconds);
    std::printf(
        "    peak %.0f MiB, idle %.0f MiB: +%.0f MiB against the bound of one page image + "
        "64 MiB = %.0f MiB\n",
        scan.peak_mib, idle_mib, scan.peak_mib - idle_mib, page_image_mib + 64);
    std::printf("    after the job %.0f MiB: %+.0f MiB against idle\n", scan.after_mib,
                scan.after_mib - idle_mib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(ppm, ignored);
  if (poller.failed_count() != 0) {
    std::fprintf(stderr, "%llu job(s) failed\n",
                 static_cast<unsigned long long>(poller.failed_count()));
    status = 1;
  }
  return status;
}
