// Peak memory of the real program for large raw jobs, against the bounds it keeps: a document
// fetched by its job streams through a file (peak at most idle + 64 MB whatever its size), an
// inline one is decoded from the parsed poll reply (peak at most idle + twice the reply).
// Each job runs in a fresh client: its resident size when idle and polling, then the peak
// (VmHWM, reset at idle) until the job is reported and its bytes are in the queue's file.
// Needs root (the private cupsd runs its filters as lp).
//
//   large_job_bench [--client PATH] [--only fetched|inline]
//     PATH: another build of the program, e.g. to compare; --only: those rows alone

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "support/client_process.hpp"
#include "support/e2e_fixture.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::testing::ClientProcess;
using quorvane::testing::E2eFixture;
using quorvane::testing::kE2eToken;
using quorvane::testing::kFirstPollAfterHeartbeat;
using quorvane::testing::kLabelQueue;

constexpr double kMB = 1e6;

struct Run {
  double idle_mb = 0;
  double peak_mb = 0;
  double bound_mb = 0;
};

std::optional<Run> run_once(E2eFixture& e2e, const std::filesystem::path& binary, std::size_t size,
                            bool fetched) {
  // Ready before the client starts, so that its encoding is not part of the client's figures.
  const std::string base64 =
      quorvane::core::base64_encode(quorvane::testing::incompressible_bytes(size));
  quorvane::testing::JobDraft draft;
  draft.title = "Grosser Auftrag";
  draft.printer = std::string(kLabelQueue);
  draft.content_type = "raw";
  auto job = quorvane::testing::job_json(draft);
  if (!fetched) job["contentBase64"] = base64;
  const std::size_t reply_size =
      boost::json::serialize(boost::json::object{{"jobs", boost::json::array{job}}}).size();

  e2e.cups().reset(kLabelQueue);
  ClientProcess client(e2e.service().base_url(), kE2eToken, binary);
  if (!client.start() || !client.wait_for_log(kFirstPollAfterHeartbeat, 30s) ||
      !e2e.service().wait_for_waiting_polls(1, 30s)) {
    std::fprintf(stderr, "the client did not start polling: %s\n", client.error().c_str());
    return std::nullopt;
  }
  Run run;
  run.idle_mb =
      static_cast<double>(quorvane::testing::resident_bytes(client.pid()).value_or(0)) / kMB;
  run.bound_mb = fetched ? 64.0 : 2.0 * static_cast<double>(reply_size) / kMB;
  quorvane::testing::reset_peak_resident(client.pid());
  const std::string id =
      fetched ? e2e.service().enqueue_job(kE2eToken, job,
                                          quorvane::testing::EnqueueOptions::with_content(base64))
              : e2e.service().enqueue_job(kE2eToken, job);
  // The queue's file first: while the service sends a large reply it answers no admin call.
  const auto output = e2e.cups().output_path(kLabelQueue);
  const bool printed = E2eFixture::wait_until(
      [&] { return quorvane::testing::file_size_or_zero(output) == size; }, 10min);
  const auto status = printed ? e2e.wait_for_status(id, 2min) : std::nullopt;
  if (!status || status->status != "completed") {
    std::fprintf(stderr, "the %zu-byte job was not printed: %s\n", size,
                 status ? status->message.c_str() : client.error().c_str());
    // What the client said of it: its warnings and errors.
    std::istringstream log(client.log_text());
    for (std::string line; std::getline(log, line);) {
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) {
        std::fprintf(stderr, "  %s\n", line.c_str());
      }
    }
    return std::nullopt;
  }
  run.peak_mb =
      static_cast<double>(quorvane::testing::peak_resident_bytes(client.pid()).value_or(0)) / kMB;
  e2e.cups().wait_idle(kLabelQueue, 2min);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path binary = QUORVANE_CLIENT_BIN;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--client") == 0) binary = argv[++i];
    if (std::strcmp(argv[i], "--only") == 0) only = argv[++i];
  }
  quorvane::core::log::set_max_level(quorvane::core::log::Level::Warn);
  E2eFixture e2e;
  if (!e2e.ready()) {
    std::fprintf(stderr, "%s\n", e2e.reason().c_str());
    return 1;
  }

  std::printf("large raw jobs: peak resident size of %s over its idle size, against the bound\n",
              binary.c_str());
  std::printf("%-22s %10s %10s %12s %12s %8s\n", "", "idle MB", "peak MB", "peak-idle MB",
              "bound MB", "ratio");
  int status = 0;
  for (const bool fetched : {true, false}) {
    if (!only.empty() && only != (fetched ? "fetched" : "inline")) continue;
    for (const std::size_t size : {50'000'000ul, 150'000'000ul}) {
      const auto run = run_once(e2e, binary, size, fetched);
      if (!run) {
        status = 1;
        continue;
      }
      const double extra = run->peak_mb - run->idle_mb;
      std::printf("%-22s %10.1f %10.1f %12.1f %12.1f %8.2f\n",
                  fmt::format("{} MB {}", size / 1'000'000, fetched ? "fetched" : "inline").c_str(),
                  run->idle_mb, run->peak_mb, extra, run->bound_mb, extra / run->bound_mb);
      std::fflush(stdout);
    }
  }
  std::printf("ratio = (peak - idle) / bound; at most 1 keeps the bound\n");
  return status;
}
