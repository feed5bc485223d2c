#include "common/bench_queue.hpp"

#include <cups/cups.h>
#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace quorvane::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string raw_label(int n) {
  return fmt::format("^XA^FO40,40^A0N,40,40^FDPaket {:06}^FS^XZ\r\n", n);
}

std::size_t captures(const testing::CupsSandbox& cups, const std::string& queue) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cups.root() / "jobs" / queue, ec)) {
    n += e.path().extension() == ".prn";
  }
  return n;
}

std::uintmax_t wait_for_new_output(const testing::CupsSandbox& cups, const std::string& queue,
                                   std::size_t before, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (captures(cups, queue) <= before) {
    if (Clock::now() > deadline) throw std::runtime_error("no output on " + queue);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The filter has written its copy (named by the job id, so the newest sorts last); the device
  // writes the same bytes into the queue's file.
  fs::path newest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cups.root() / "jobs" / queue, ec)) {
    if (e.path().extension() == ".prn" && e.path() > newest) newest = e.path();
  }
  const std::uintmax_t expected = fs::file_size(newest, ec);
  while (fs::file_size(cups.output_path(queue), ec) != expected || ec) {
    if (Clock::now() > deadline) throw std::runtime_error("output incomplete on " + queue);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return expected;
}

void libcups_raw_jobs(std::string_view queue_name, int jobs, int base, Lookup lookup) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr);
  if (!http) throw std::runtime_error("no connection to cupsd");
  const std::string queue(queue_name);
  cups_dest_t* dest = nullptr;
  cups_dinfo_t* info = nullptr;
  auto fail = [&](std::string_view what) {
    const std::string error = cupsLastErrorString();
    cupsFreeDestInfo(info);
    cupsFreeDests(dest ? 1 : 0, dest);
    httpClose(http);
    throw std::runtime_error(fmt::format("libcups {} failed: {}", what, error));
  };
  if (lookup == Lookup::OncePerBatch) {
    dest = cupsGetNamedDest(http, queue.c_str(), nullptr);
    info = dest ? cupsCopyDestInfo(http, dest) : nullptr;
    if (!info) fail("queue lookup");
  }
  for (int i = 0; i < jobs; ++i) {
    const std::string data = raw_label(base + i);
    const std::string title = fmt::format("Etikett {}", base + i);
    int id = 0;
    if (info) {
      if (cupsCreateDestJob(http, dest, info, &id, title.c_str(), 0, nullptr) >
          IPP_STATUS_OK_EVENTS_COMPLETE) {
        id = 0;
      }
    } else {
      id = cupsCreateJob(http, queue.c_str(), title.c_str(), 0, nullptr);
    }
    if (id <= 0 ||
        cupsStartDocument(http, queue.c_str(), id, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http, data.data(), data.size()) != HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(http, queue.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      fail("job");
    }
  }
  cupsFreeDestInfo(info);
  cupsFreeDests(dest ? 1 : 0, dest);
  httpClose(http);
}

}  // namespace quorvane::bench
