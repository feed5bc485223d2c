/*
 * Drives the private cupsd's raw queues for the benchmarks. It counts capture files in the
 * sandbox's jobs folder and polls until a new one appears and the queue's output file reaches its
 * size. It submits raw ZPL jobs through libcups. QueueConnection keeps one HTTP connection to
 * cupsd, and optionally the looked-up destination, for a whole batch. CloudRequests keeps one curl
 * easy handle with fixed headers across requests. lean_client_raw_jobs chains them: one poll, then
 * for each job an acknowledgement, a print and a completed status, in that order.
 */
#include "common/bench_queue.hpp"

#include <cups/cups.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/base64.hpp"

namespace quorvane::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string raw_label(int n) {
  // Zero-padded to six digits: n = 42 gives "Paket 000042", ended by CRLF.
  return fmt::format("^XA^FO40,40^A0N,40,40^FDPaket {:06}^FS^XZ\r\n", n);
}

// A missing jobs folder only sets ec, so the loop sees nothing and the count is 0.
std::size_t captures(const testing::CupsSandbox& cups, const std::string& queue) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cups.root() / "jobs" / queue, ec)) {
    // The comparison adds 1 for each .prn file and 0 for any other.
    n += e.path().extension() == ".prn";
  }
  return n;
}

std::uintmax_t wait_for_new_output(const testing::CupsSandbox& cups, const std::string& queue,
                                   std::size_t before, std::chrono::seconds timeout) {
  // One deadline, counted from the call, covers both waits below.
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
    // The empty starting path compares below any path, so the first .prn found is taken and then
    // replaced by any that sorts later.
    if (e.path().extension() == ".prn" && e.path() > newest) newest = e.path();
  }
  const std::uintmax_t expected = fs::file_size(newest, ec);
  // While the output file is missing, file_size sets ec, so `|| ec` keeps waiting instead of
  // comparing a failure value.
  while (fs::file_size(cups.output_path(queue), ec) != expected || ec) {
    if (Clock::now() > deadline) throw std::runtime_error("output incomplete on " + queue);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return expected;
}

namespace {

// One connection to cupsd for one queue, as a lean program keeps it.
class QueueConnection {
 public:
  // Connects to the default server and port over any address family, blocking, with a 30000 ms
  // timeout.
  QueueConnection(std::string_view queue, Lookup lookup)
      : queue_(queue),
        http_(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000,
                           nullptr)) {
    if (!http_) throw std::runtime_error("no connection to cupsd");
    // With EveryJob, dest_ and info_ stay null, so print goes through cupsCreateJob.
    if (lookup == Lookup::OncePerBatch) {
      dest_ = cupsGetNamedDest(http_, queue_.c_str(), nullptr);
      info_ = dest_ ? cupsCopyDestInfo(http_, dest_) : nullptr;
      if (!info_) {
        const std::string error = cupsLastErrorString();
        release();  // no destructor runs for a constructor that throws
        throw std::runtime_error("libcups queue lookup failed: " + error);
      }
    }
  }
  ~QueueConnection() { release(); }
  QueueConnection(const QueueConnection&) = delete;
  QueueConnection& operator=(const QueueConnection&) = delete;

  // Create-Job (cupsCreateJob without the looked-up queue), Send-Document, write, finish.
  void print(const std::string& title, std::string_view data) {
    int id = 0;
    if (info_) {
      // Statuses above IPP_STATUS_OK_EVENTS_COMPLETE are errors; zeroing id sends them into the
      // failure check below.
      if (cupsCreateDestJob(http_, dest_, info_, &id, title.c_str(), 0, nullptr) >
          IPP_STATUS_OK_EVENTS_COMPLETE) {
        id = 0;
      }
    } else {
      id = cupsCreateJob(http_, queue_.c_str(), title.c_str(), 0, nullptr);
    }
    // Short-circuits, so each step runs only if the previous one succeeded; HTTP_STATUS_CONTINUE
    // means cupsd takes more data. The job is one raw document marked as the last.
    if (id <= 0 ||
        cupsStartDocument(http_, queue_.c_str(), id, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http_, data.data(), data.size()) != HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(http_, queue_.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      throw std::runtime_error(std::string("libcups job failed: ") + cupsLastErrorString());
    }
  }

 private:
  void release() {
    cupsFreeDestInfo(info_);
    // Passes a count of 0 when no destination was looked up.
    cupsFreeDests(dest_ ? 1 : 0, dest_);
    httpClose(http_);
  }

  std::string queue_;
  http_t* http_;
  cups_dest_t* dest_ = nullptr;
  cups_dinfo_t* info_ = nullptr;
};

}  // namespace

// The connection, and with OncePerBatch the lookup, happens even when jobs is 0.
void libcups_raw_jobs(std::string_view queue, int jobs, int base, Lookup lookup) {
  QueueConnection connection(queue, lookup);
  for (int i = 0; i < jobs; ++i) {
    // base 100 with jobs 3 sends labels and titles 100, 101 and 102.
    connection.print(fmt::format("Etikett {}", base + i), raw_label(base + i));
  }
}

namespace {

// libcurl write callback: appends each chunk to the string given as WRITEDATA and reports all
// bytes taken, since a smaller count makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One kept connection to the cloud service.
class CloudRequests {
 public:
  CloudRequests(std::string base_url, const std::string& token)
      : base_(std::move(base_url)), easy_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("X-Quorvane-Token: " + token).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    // An empty "Expect:" stops curl from sending Expect: 100-continue with POST bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
  }
  ~CloudRequests() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  CloudRequests(const CloudRequests&) = delete;
  CloudRequests& operator=(const CloudRequests&) = delete;

  // Options persist on the handle, so HTTPGET undoes an earlier post; the returned reference is
  // overwritten by the next request.
  const std::string& get(const std::string& path) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return perform(path);
  }
  const std::string& post(const std::string& path, const std::string& body) {
    // The size is set before the copy so curl copies exactly body.size() bytes.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform(path);
  }

 private:
  const std::string& perform(const std::string& path) {
    // Cleared so the reply holds only this response.
    reply_.clear();
    const std::string url = base_ + "/api" + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK ||
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      throw std::runtime_error(fmt::format("cloud request {} failed ({})", path, status));
    }
    return reply_;
  }

  std::string base_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string reply_;
};

}  // namespace

int lean_client_raw_jobs(const std::string& base_url, const std::string& token,
                         std::string_view queue) {
  CloudRequests cloud(base_url, token);
  // The reply must be an object with a "jobs" array, otherwise Boost.JSON throws.
  const boost::json::value reply = boost::json::parse(cloud.get("/quorvane/client/poll"));
  const auto& jobs = reply.at("jobs").as_array();
  // Opened after the poll, so a failed poll never touches cupsd.
  QueueConnection connection(queue, Lookup::OncePerBatch);
  for (const auto& job : jobs) {
    const std::string id(job.at("id").as_string());
    // The acknowledgement precedes decoding and printing, so a job that fails after it is
    // acknowledged but gets no status.
    cloud.post(fmt::format("/quorvane/client/jobs/{}/ack", id), "");
    const auto data = core::base64_decode(job.at("contentBase64").as_string());
    if (!data) throw std::runtime_error("bad base64: " + data.error());
    connection.print(std::string(job.at("title").as_string()), *data);
    cloud.post(fmt::format("/quorvane/client/jobs/{}/status", id),
               R"({"message":"","status":"completed"})");
  }
  // Reached only when every job was printed.
  return static_cast<int>(jobs.size());
}

}  // namespace quorvane::bench
