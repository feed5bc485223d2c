/*
 * Helpers for end-to-end tests: builders for job JSON and for repeatable payload bytes, and
 * E2eFixture, which brings up the sandbox and the dev service, hands out clients and started
 * pollers, and keeps each poller in pollers_ so that stop_pollers can stop them and wait for their
 * loops to end. The constructor either reaches ready_ or sets reason_ and returns early with
 * service_ still null, so the helpers that reach the service are for ready fixtures only.
 */
#include "e2e_fixture.hpp"

#include <boost/json/value.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/job_printing.hpp"
#include "app/system_parts.hpp"
#include "core/base64.hpp"

namespace quorvane::testing {

// Only the back-off sleep scale is changed; every other timing keeps its default value.
network::PollerTimings quick_timings() {
  network::PollerTimings timings;
  timings.retry_sleep_scale = 0.01;
  return timings;
}

boost::json::object job_json(const JobDraft& draft) {
  boost::json::object job;
  job["title"] = draft.title;
  if (draft.printer) {
    job["printerName"] = *draft.printer;
  } else {
    job["printerName"] = nullptr;
  }
  job["contentType"] = draft.content_type;
  // contentSizeBytes is the length of whichever field was sent: the Base64 text's length when
  // content_base64 is set (it wins even if content is set too), otherwise the raw byte count of
  // content; with neither, no contentBase64 key is written and the size is 0.
  std::size_t size = 0;
  if (draft.content_base64) {
    job["contentBase64"] = *draft.content_base64;
    size = draft.content_base64->size();
  } else if (draft.content) {
    job["contentBase64"] = core::base64_encode(*draft.content);
    size = draft.content->size();
  }
  job["contentSizeBytes"] = size;
  job["copies"] = draft.copies;
  job["documentType"] = draft.content_type;
  return job;
}

std::string incompressible_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed and one xorshift step per eight bytes make every call return the same bytes; each
  // state is written low byte first, and a last partial block takes only the bytes still needed,
  // so size 10 runs two steps and uses 2 bytes of the second.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>(state >> (8 * k));
    }
  }
  return bytes;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

E2eFixture::E2eFixture(E2eOptions options) : log_(CaptureLogger::install()) {
  // The sandbox first, on this thread: libcups reads CUPS_SERVER once per thread.
  cups_ = &CupsSandbox::shared();
  if (!cups_->running()) {
    reason_ = "private cupsd did not start: " + cups_->error();
    return;
  }
  cups_->reset_all();
  try {
    service_ = std::make_unique<DevService>(
        DevServiceOptions{std::move(options.tokens), options.poll_hold, {}});
  } catch (const std::exception& e) {
    reason_ = std::string("dev service did not start: ") + e.what();
    return;
  }
  backends_ = app::make_printing_backends();
  ready_ = true;
}

E2eFixture::~E2eFixture() { stop_pollers(); }

network::HttpSettings E2eFixture::http_settings() const { return network::HttpSettings{}; }

network::ApiClient E2eFixture::client(std::string_view token) const {
  auto client = network::ApiClient::create(service_->base_url(), token, http_settings());
  if (!client) throw std::runtime_error("ApiClient::create: " + client.error().to_string());
  return std::move(*client);
}

network::Poller E2eFixture::start_poller(std::string_view token, network::PollerTimings timings) {
  network::Poller poller(client(token), app::make_job_printer(backends_), timings);
  poller.start();
  pollers_.push_back(poller);
  return poller;
}

void E2eFixture::adopt(const network::Poller& poller) { pollers_.push_back(poller); }

std::string E2eFixture::enqueue(const JobDraft& draft, std::string_view token) {
  return service_->enqueue_job(token, job_json(draft));
}

std::optional<ReportedStatus> E2eFixture::wait_for_status(std::string_view job_id,
                                                          std::chrono::milliseconds timeout) {
  std::optional<ReportedStatus> status;
  wait_until(
      [&] {
        auto statuses = service_->statuses(job_id);
        if (statuses.empty()) return false;
        status = statuses.front();
        return true;
      },
      timeout);
  return status;
}

bool E2eFixture::stop_pollers(std::chrono::milliseconds timeout) {
  if (pollers_.empty()) return true;
  for (auto& poller : pollers_) poller.stop();
  const auto started = pollers_.size();
  // The list is emptied before the wait, so a second call, such as the destructor's after a test's
  // own, returns true at once even if this wait timed out.
  pollers_.clear();
  // Every loop logs its start and its end once; a loop stopped before it ran still logs both.
  return wait_until(
      [&] {
        const auto begun = log_->count("Quorvane Poller gestartet");
        // With two pollers stopped, this needs at least two start lines and at least as many stop
        // lines as start lines.
        return begun >= started && log_->count("Quorvane Poller gestoppt") >= begun;
      },
      timeout);
}

bool E2eFixture::wait_until(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition runs before the deadline is checked, so it runs at least once even with a zero
  // timeout; between checks the thread sleeps 5 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvane::testing
