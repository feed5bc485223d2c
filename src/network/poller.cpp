#include "network/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <span>
#include <utility>
#include <variant>

#include "async/periodic_timer.hpp"
#include "core/debug_quoted.hpp"
#include "core/log.hpp"
#include "core/time_text.hpp"

namespace quorvane::network {
namespace {

constexpr auto kTarget = core::log::target::kPoller;

using PollResult = std::expected<std::vector<PollJob>, ApiError>;

enum class Branch { Poll, Stop, Heartbeat };

struct WaitOutcome {
  Branch branch;
  std::optional<PollResult> poll;
};

// The three branches as one flat group, started in the order of the rotation, so that when
// several are complete at the first examination each comes first with equal chance. One flat
// group, not nested `||`: a nested group can let a later branch win while the poll's finished
// reply waits for its group to wind down, and that reply's jobs would be lost. For the same
// reason a poll that completed with a job list is handled even when another branch came first.
async::Task<WaitOutcome> wait_three(const ApiClient& client, async::Notifier& stop,
                                    async::PeriodicTimer& heartbeat, unsigned rotation) {
  namespace exp = boost::asio::experimental;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto poll = boost::asio::co_spawn(executor, client.poll(), boost::asio::deferred);
  auto stopped = boost::asio::co_spawn(executor, stop.notified(), boost::asio::deferred);
  auto tick = boost::asio::co_spawn(executor, heartbeat.due(), boost::asio::deferred);

  Branch first = Branch::Poll;
  std::exception_ptr poll_error;
  PollResult polled;
  const auto first_of = [](const std::array<std::size_t, 3>& order,
                           const std::array<Branch, 3>& layout) { return layout[order[0]]; };
  switch (rotation) {
    case 0: {
      auto [order, pe, pr, se, he] =
          co_await exp::make_parallel_group(std::move(poll), std::move(stopped), std::move(tick))
              .async_wait(exp::wait_for_one(), boost::asio::use_awaitable);
      first = first_of(order, {Branch::Poll, Branch::Stop, Branch::Heartbeat});
      poll_error = pe;
      polled = std::move(pr);
      break;
    }
    case 1: {
      auto [order, se, he, pe, pr] =
          co_await exp::make_parallel_group(std::move(stopped), std::move(tick), std::move(poll))
              .async_wait(exp::wait_for_one(), boost::asio::use_awaitable);
      first = first_of(order, {Branch::Stop, Branch::Heartbeat, Branch::Poll});
      poll_error = pe;
      polled = std::move(pr);
      break;
    }
    default: {
      auto [order, he, pe, pr, se] =
          co_await exp::make_parallel_group(std::move(tick), std::move(poll), std::move(stopped))
              .async_wait(exp::wait_for_one(), boost::asio::use_awaitable);
      first = first_of(order, {Branch::Heartbeat, Branch::Poll, Branch::Stop});
      poll_error = pe;
      polled = std::move(pr);
      break;
    }
  }
  if (first == Branch::Poll && poll_error) std::rethrow_exception(poll_error);
  if (first == Branch::Poll || (!poll_error && polled)) {
    co_return WaitOutcome{Branch::Poll, std::move(polled)};
  }
  co_return WaitOutcome{first, std::nullopt};
}

// The three-way wait of one pass. Each rotation puts a different branch first, so when several
// are complete at the first examination each wins with equal chance. The losers are cancelled:
// an in-flight poll is abandoned; the heartbeat branch only waits for the tick to be due, so a
// tick that completes in a losing branch is still due in the next pass. A tick that is already
// due when the wait begins wins before a poll could ever complete, so no poll request is sent
// just to be abandoned (the first pass, and every pass that catches up a missed tick).
async::Task<WaitOutcome> wait_first(const ApiClient& client, async::Notifier& stop,
                                    async::PeriodicTimer& heartbeat, unsigned rotation) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (heartbeat.next_deadline() <= async::PeriodicTimer::Clock::now()) {
    if (rotation % 2 == 0) {
      auto won = co_await (stop.notified() || heartbeat.due());
      co_return WaitOutcome{won.index() == 0 ? Branch::Stop : Branch::Heartbeat, std::nullopt};
    }
    auto won = co_await (heartbeat.due() || stop.notified());
    co_return WaitOutcome{won.index() == 1 ? Branch::Stop : Branch::Heartbeat, std::nullopt};
  }
  co_return co_await wait_three(client, stop, heartbeat, rotation);
}

async::Task<void> send_heartbeat(const ApiClient& client) {
  core::log::debug(kTarget, "Heartbeat senden...");
  if (auto sent = co_await client.heartbeat(); !sent) {
    core::log::warn(kTarget, "Heartbeat fehlgeschlagen: {}", sent.error().to_string());
  }
}

// The wait that the loop lends to the jobs of one reply. A job that waits for the spooler keeps
// the heartbeat on its grid: a tick that falls due during the pause is sent then, as a pass of
// the loop would send it, and is not sent again after the batch. A stop ends the pause, and
// the job fails with the spooler's refusal.
class ReplySpoolerWait final : public SpoolerWait {
 public:
  ReplySpoolerWait(const ApiClient& client, const std::atomic<bool>& ends_waits,
                   async::Notifier& stop, async::PeriodicTimer& heartbeat,
                   SpoolerBusyTimings timings)
      : client_(client),
        ends_waits_(ends_waits),
        stop_(stop),
        heartbeat_(heartbeat),
        backoff_(timings) {}

  async::Task<bool> pause() override {
    using namespace boost::asio::experimental::awaitable_operators;
    if (ends_waits_.load()) co_return false;
    const auto pause = backoff_.next_pause(SpoolerBackoff::Clock::now());
    if (!pause) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *pause);
    for (;;) {
      auto won = co_await (timer.async_wait(boost::asio::use_awaitable) || stop_.notified() ||
                           heartbeat_.due());
      if (won.index() == 0) co_return true;
      // A retired poller finishes the jobs it holds: only a stop ends the wait.
      if (won.index() == 1) {
        if (ends_waits_.load()) co_return false;
        continue;
      }
      heartbeat_.consume();
      co_await send_heartbeat(client_);
    }
  }

  void accepted() override { backoff_.reset(); }

  bool waits_while_unanswered() const override { return true; }

  // The call's end cancels the wait for the next tick; a tick that comes first is sent, as a
  // pause would send it.
  async::Task<void> run_blocking(const std::function<void()>& call) override {
    struct Shared {
      explicit Shared(const boost::asio::any_io_executor& executor) : tick(executor) {}
      boost::asio::steady_timer tick;
      bool done = false;  // touched on the loop's strand only
      std::exception_ptr error;
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(executor);
    boost::asio::post(async::blocking_pool(), [shared, &call, executor] {
      try {
        call();
      } catch (...) {
        shared->error = std::current_exception();
      }
      boost::asio::post(executor, [shared] {
        shared->done = true;
        shared->tick.cancel();
      });
    });
    while (!shared->done) {
      shared->tick.expires_at(heartbeat_.next_deadline());
      boost::system::error_code ec;
      co_await shared->tick.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (shared->done) break;
      if (ec) continue;
      heartbeat_.consume();
      co_await send_heartbeat(client_);
    }
    if (shared->error) std::rethrow_exception(shared->error);
  }

  bool stopping() const override { return ends_waits_.load(); }

 private:
  const ApiClient& client_;
  const std::atomic<bool>& ends_waits_;
  async::Notifier& stop_;
  async::PeriodicTimer& heartbeat_;
  SpoolerBackoff backoff_;
};

// The debug form of an optional printer name: None or Some("…").
std::string printer_name_debug(const std::optional<std::string>& name) {
  if (!name) return "None";
  return fmt::format("Some({})", core::debug_quoted(*name));
}

// Whether sending the same report again can pass: the service or the way to it was away.
bool worth_retrying(const ApiError& error) {
  if (error.kind == ApiError::Kind::Http) return true;
  if (error.kind != ApiError::Kind::Server) return false;
  return error.status_code >= 500 || error.status_code == 408 || error.status_code == 429;
}

std::chrono::milliseconds scaled(std::uint64_t ms, double scale) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms) * scale));
}

struct Report {
  std::string job_id;
  bool success = false;
  std::optional<std::string> message;
};

// The job is done with once its report went out or was given up.
void told(const std::shared_ptr<JobLedger>& ledger, const std::string& job_id) {
  if (ledger) ledger->told(job_id);
}

async::Task<void> release(const std::shared_ptr<JobLedger>& ledger, const std::string& job_id) {
  if (ledger) co_await async::run_blocking([&] { ledger->told(job_id); });
}

// The attempts after the first, on their own task: the loop goes on with the next job meanwhile.
async::Task<void> retry_report(ApiClient client, PollerTimings timings, Report report,
                               std::uint64_t pause_ms, std::shared_ptr<JobLedger> ledger) {
  struct ToldAtEnd {
    const std::shared_ptr<JobLedger>& ledger;
    const std::string& job_id;
    ~ToldAtEnd() { told(ledger, job_id); }
  } at_end{ledger, report.job_id};
  for (std::uint32_t attempt = 2; attempt <= timings.report_attempts; ++attempt) {
    const auto pause = scaled(pause_ms, timings.retry_sleep_scale);
    if (timings.report_pause) {
      co_await timings.report_pause(pause);
    } else {
      co_await async::sleep_for(pause);
    }
    auto reported = co_await client.report_status(report.job_id, report.success, report.message);
    if (reported) {
      core::log::info(kTarget, "Status-Report für {} gesendet (Versuch {} von {})", report.job_id,
                      attempt, timings.report_attempts);
      co_return;
    }
    const std::string text = reported.error().to_string();
    if (attempt == timings.report_attempts || !worth_retrying(reported.error())) {
      core::log::warn(kTarget, "Status-Report für {} fehlgeschlagen (Versuch {} von {}): {}",
                      report.job_id, attempt, timings.report_attempts, text);
      core::log::error(kTarget, "Status-Report fehlgeschlagen: {}", text);
      co_return;
    }
    pause_ms = std::min(pause_ms * 2, timings.retry_max_ms);
    core::log::warn(kTarget,
                    "Status-Report für {} fehlgeschlagen (Versuch {} von {}): {} (Retry in {}ms)",
                    report.job_id, attempt, timings.report_attempts, text, pause_ms);
  }
}

// The loop runs on a strand of its own, so its branches and their cancellation never run on
// two workers at once.
async::Task<void> run_detached(Poller poller) {
  auto strand = boost::asio::make_strand(async::executor());
  try {
    co_await boost::asio::co_spawn(strand, poller.run(), boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    poller.running()->store(false);
    core::log::error(kTarget, "Poller abgebrochen: {}", e.what());
  } catch (...) {
    poller.running()->store(false);
    core::log::error(kTarget, "Poller abgebrochen: {}", "unbekannter Fehler");
  }
}

}  // namespace

Poller::Poller(ApiClient client, JobPrinter print, PollerTimings timings,
               std::shared_ptr<JobLedger> ledger)
    : client_(std::move(client)),
      print_(std::move(print)),
      timings_(timings),
      ledger_(std::move(ledger)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      ends_waits_(std::make_shared<std::atomic<bool>>(false)),
      stop_signal_(std::make_shared<async::Notifier>()),
      jobs_completed_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      jobs_failed_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_poll_(std::make_shared<LastPoll>()),
      health_(std::make_shared<SharedHealth>()) {}

void Poller::start() {
  // Test and set are two steps: start is called once, right after construction, by its owner.
  if (running_->load()) return;
  running_->store(true);
  async::spawn(run_detached(*this));
}

void Poller::stop() {
  ends_waits_->store(true);
  retire();
}

void Poller::retire() {
  // Store first, then wake: a loop that already tested running finds the stored wake-up.
  running_->store(false);
  stop_signal_->notify_one();
}

std::optional<std::string> Poller::try_last_poll() const {
  return last_poll_->try_with([](const std::optional<std::string>& value) { return value; })
      .value_or(std::nullopt);
}

PollHealth Poller::poll_health() const {
  const std::lock_guard lock(health_->mutex);
  return health_->health;
}

async::Task<void> Poller::run() const {
  std::uint64_t retry_ms = timings_.retry_start_ms;
  const std::uint64_t retry_max_ms = timings_.retry_max_ms;
  async::PeriodicTimer heartbeat(co_await boost::asio::this_coro::executor,
                                 timings_.heartbeat_period);
  core::log::info(kTarget, "Quorvane Poller gestartet");
  std::uint64_t poll_count = 0;
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<unsigned> rotation(0, 2);

  while (true) {
    if (!running_->load()) {
      core::log::info(kTarget, "Poller: running=false, breche ab");
      break;
    }
    ++poll_count;
    co_await last_poll_->with(
        [](std::optional<std::string>& last) { last = core::clock_time_text(); });
    core::log::debug(kTarget, "Poller: Starte Poll #{}", poll_count);

    auto outcome = co_await wait_first(client_, *stop_signal_, heartbeat, rotation(random));
    if (outcome.branch == Branch::Stop) {
      core::log::info(kTarget, "Poller stop signal empfangen");
      break;
    }
    if (outcome.branch == Branch::Heartbeat) {
      heartbeat.consume();
      co_await send_heartbeat(client_);
      if (heartbeat_hook_) co_await heartbeat_hook_();
      continue;
    }
    auto& polled = *outcome.poll;
    {
      const std::lock_guard lock(health_->mutex);
      if (polled) {
        health_->health.last_error.reset();
        health_->health.last_answered = core::clock_time_text();
      } else {
        health_->health.last_error = polled.error().to_string();
      }
    }
    if (polled) {
      retry_ms = timings_.retry_start_ms;
      core::log::debug(kTarget, "Poll #{}: {} Jobs empfangen", poll_count, polled->size());
      ReplySpoolerWait wait(client_, *ends_waits_, *stop_signal_, heartbeat, timings_.spooler_busy);
      for (auto& job : *polled) co_await process_job(std::move(job), wait);
      continue;
    }
    core::log::warn(kTarget, "Poll-Fehler: {} (Retry in {}ms)", polled.error().to_string(),
                    retry_ms);
    co_await async::sleep_for(scaled(retry_ms, timings_.retry_sleep_scale));
    retry_ms = std::min(retry_ms * 2, retry_max_ms);
  }

  running_->store(false);
  core::log::info(kTarget, "Quorvane Poller gestoppt (nach {} polls)", poll_count);
}

async::Task<void> Poller::process_job(PollJob job, SpoolerWait& wait) const {
  core::log::info(kTarget, "Job empfangen: {} ({}) → Drucker: {}", job.title, job.contentType,
                  printer_name_debug(job.printerName));

  // Noted before the acknowledgement: a crash right after it must not lose the job unsaid.
  if (ledger_) co_await async::run_blocking([this, &job] { ledger_->held(job.id); });
  if (auto acked = co_await client_.ack_job(job.id); !acked) {
    core::log::error(kTarget, "ACK fehlgeschlagen für {}: {}", job.id, acked.error().to_string());
    co_await release(ledger_, job.id);
    co_return;
  }

  // The job is acknowledged: whatever goes wrong now is counted and reported, never dropped.
  if (history_) history_->printing(job);
  std::expected<PrintVerdict, std::string> printed;
  try {
    printed = co_await print_(job, client_, wait);
  } catch (const std::exception& e) {
    printed = std::unexpected(std::string(e.what()));
  }
  if (printed && *printed) {
    // The printer system may take its time to say how it went; the next job need not wait.
    async::spawn(tell(*this, job.id, std::move(printed)));
    co_return;
  }
  co_await tell(*this, std::move(job.id), std::move(printed));
}

async::Task<void> Poller::tell(Poller self, std::string job_id,
                               std::expected<PrintVerdict, std::string> printed) {
  std::expected<void, std::string> outcome;
  if (!printed) {
    outcome = std::unexpected(std::move(printed.error()));
  } else if (*printed) {
    try {
      outcome = co_await (*printed)();
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
  }
  // A quit that could not wait for the verdict has told the service already.
  if (self.ledger_ && !self.ledger_->claim(job_id)) co_return;
  if (self.history_) self.history_->finished(job_id, outcome);
  Report report{job_id, outcome.has_value(), std::nullopt};
  // Counted before the report, so the counters hold whether or not the service hears of it.
  if (outcome) {
    self.jobs_completed_->fetch_add(1);
    core::log::info(kTarget, "Job {} erfolgreich gedruckt", job_id);
  } else {
    self.jobs_failed_->fetch_add(1);
    report.message = std::move(outcome.error());
    core::log::error(kTarget, "Job {} fehlgeschlagen: {}", job_id, *report.message);
  }
  auto reported =
      co_await self.client_.report_status(report.job_id, report.success, report.message);
  const auto& ledger = self.ledger_;
  if (reported) {
    co_await release(ledger, job_id);
    co_return;
  }
  const std::string text = reported.error().to_string();
  if (self.timings_.report_attempts <= 1 || !worth_retrying(reported.error())) {
    core::log::error(kTarget, "Status-Report fehlgeschlagen: {}", text);
    co_await release(ledger, job_id);
    co_return;
  }
  // Left unreported, the job would stand acknowledged at the service for good.
  const std::uint64_t pause_ms = self.timings_.retry_start_ms;
  core::log::warn(kTarget,
                  "Status-Report für {} fehlgeschlagen (Versuch 1 von {}): {} (Retry in {}ms)",
                  report.job_id, self.timings_.report_attempts, text, pause_ms);
  async::spawn(retry_report(self.client_, self.timings_, std::move(report), pause_ms, ledger));
}

}  // namespace quorvane::network
