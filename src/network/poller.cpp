#include "network/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <random>
#include <set>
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

using PollClock = std::chrono::steady_clock;
// An empty poll answered sooner than this is followed by a pause.
constexpr std::chrono::seconds kQuickEmptyPoll{1};

using PollResult = std::expected<std::vector<PollEntry>, ApiError>;

enum class Branch { Poll, Stop, Heartbeat };

struct WaitOutcome {
  Branch branch;
  std::optional<PollResult> poll;
};

async::Task<void> send_heartbeat(const ApiClient& client) {
  core::log::debug(kTarget, "Heartbeat senden...");
  if (auto sent = co_await client.heartbeat(); !sent) {
    core::log::warn(kTarget, "Heartbeat fehlgeschlagen: {}", sent.error().to_string());
  }
}

// A poll in flight on a task of its own, so that the loop can go on waiting beside it: a
// heartbeat that falls due while the poll's reply arrives goes out on a connection of its own
// instead of waiting for a reply that may trickle for minutes.
struct PollFlight {
  std::optional<PollResult> result;  // empty when the poll was abandoned
  async::Notifier done;              // result is set
  std::atomic<bool> begun{false};    // the reply began to arrive: a cancel no longer ends it
  async::Notifier begun_signal;
  boost::asio::cancellation_signal cancel;
};

async::Task<void> fly(std::shared_ptr<PollFlight> flight, ApiClient client) {
  // Named, not temporaries of the co_await: g++ 12 loses those.
  std::function<void()> on_reply_begun = [flight] {
    flight->begun.store(true);
    flight->begun_signal.notify_one();
  };
  try {
    auto polled = co_await client.poll_entries(std::move(on_reply_begun));
    flight->result = std::move(polled);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) {
      flight->result = PollResult(std::unexpected(ApiError::http(e.what())));
    }
  } catch (const std::exception& e) {
    flight->result = PollResult(std::unexpected(ApiError::http(e.what())));
  }
  flight->done.notify_one();
}

// The first of the three to complete; each rotation puts a different one first, so when
// several are complete at the first examination each wins with equal chance. The waits that
// lose are dropped and consume nothing.
async::Task<Branch> first_of(async::Notifier& done, async::Notifier* stop,
                             async::PeriodicTimer& heartbeat, unsigned rotation) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop == nullptr) {
    auto won = co_await (done.notified() || heartbeat.due());
    co_return won.index() == 0 ? Branch::Poll : Branch::Heartbeat;
  }
  switch (rotation) {
    case 0: {
      auto won = co_await (done.notified() || stop->notified() || heartbeat.due());
      co_return std::array{Branch::Poll, Branch::Stop, Branch::Heartbeat}[won.index()];
    }
    case 1: {
      auto won = co_await (stop->notified() || heartbeat.due() || done.notified());
      co_return std::array{Branch::Stop, Branch::Heartbeat, Branch::Poll}[won.index()];
    }
    default: {
      auto won = co_await (heartbeat.due() || done.notified() || stop->notified());
      co_return std::array{Branch::Heartbeat, Branch::Poll, Branch::Stop}[won.index()];
    }
  }
}

// The poll beside the stop signal and the heartbeat tick. A stop or a tick abandons a poll
// that is still held. A reply that has begun to arrive is read to its end (the service counts
// its jobs as handed over): a stop then waits for it, and a tick sends its heartbeat beside it.
// A poll that completed with a job list is handled even when another branch came first.
async::Task<WaitOutcome> wait_three(const ApiClient& client, async::Notifier& stop,
                                    async::PeriodicTimer& heartbeat, unsigned rotation) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto flight = std::make_shared<PollFlight>();
  boost::asio::co_spawn(
      executor, fly(flight, client),
      boost::asio::bind_cancellation_slot(flight->cancel.slot(), boost::asio::detached));
  const auto abandon = [&] { flight->cancel.emit(boost::asio::cancellation_type::terminal); };
  bool stopped = false;
  for (;;) {
    const Branch won =
        co_await first_of(flight->done, stopped ? nullptr : &stop, heartbeat, rotation);
    if (won == Branch::Stop) {
      stopped = true;
      abandon();
      continue;
    }
    if (won == Branch::Heartbeat && !flight->begun.load()) {
      abandon();
      // Abandoned, or begun in the meantime, which the cancel then leaves alone.
      using namespace boost::asio::experimental::awaitable_operators;
      auto settled = co_await (flight->done.notified() || flight->begun_signal.notified());
      if (settled.index() == 0) {
        if (!flight->result) co_return WaitOutcome{Branch::Heartbeat, std::nullopt};
        co_return WaitOutcome{Branch::Poll, std::move(flight->result)};
      }
    }
    if (won == Branch::Heartbeat) {
      heartbeat.consume();
      co_await send_heartbeat(client);
      continue;
    }
    // The poll is over: answered, failed, or abandoned after a stop.
    if (!flight->result) co_return WaitOutcome{Branch::Stop, std::nullopt};
    if (stopped && !*flight->result) co_return WaitOutcome{Branch::Stop, std::nullopt};
    co_return WaitOutcome{Branch::Poll, std::move(flight->result)};
  }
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

// The pause after a poll that came back at once with nothing. A stop or a due heartbeat ends it
// early; the next pass deals with either.
async::Task<void> pause_after_empty_poll(async::Notifier& stop, async::PeriodicTimer& heartbeat,
                                         std::chrono::milliseconds pause) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  co_await (timer.async_wait(boost::asio::use_awaitable) || stop.notified() || heartbeat.due());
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
               std::shared_ptr<JobLedger> ledger, std::shared_ptr<RecentJobs> recent)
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
      recent_(recent ? std::move(recent) : std::make_shared<RecentJobs>()),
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
  std::uint64_t empty_pause_ms = timings_.retry_start_ms;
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

    const auto wait_began = PollClock::now();
    auto outcome = co_await wait_first(client_, *stop_signal_, heartbeat, rotation(random));
    if (outcome.branch == Branch::Stop) {
      core::log::info(kTarget, "Poller stop signal empfangen");
      break;
    }
    if (outcome.branch == Branch::Heartbeat) {
      heartbeat.consume();
      co_await send_heartbeat(client_);
      if (heartbeat_hook_) heartbeat_hook_();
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
      std::set<std::string> in_reply;
      for (auto& entry : *polled) {
        if (auto* job = std::get_if<PollJob>(&entry)) {
          if (!in_reply.insert(job->id).second) {
            core::log::warn(kTarget, "Job {} mehrfach in einer Antwort: nur einmal gedruckt",
                            job->id);
          } else if (auto seen = recent_->find(client_.base_url(), job->id)) {
            co_await answer_repeat(*job, *seen);
          } else {
            co_await process_job(std::move(*job), wait);
          }
        } else {
          co_await fail_unreadable(std::get<UnreadableJob>(entry));
        }
      }
      // A service that answers at once with nothing would otherwise have the loop spin.
      if (polled->empty() && PollClock::now() - wait_began < kQuickEmptyPoll) {
        core::log::debug(kTarget, "Leerer Poll sofort beantwortet: Pause {}ms", empty_pause_ms);
        co_await pause_after_empty_poll(*stop_signal_, heartbeat,
                                        scaled(empty_pause_ms, timings_.retry_sleep_scale));
        empty_pause_ms = std::min(empty_pause_ms * 2, retry_max_ms);
      } else {
        empty_pause_ms = timings_.retry_start_ms;
      }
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
  co_await async::run_blocking([&] { recent_->taken(client_.base_url(), job.id); });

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
  co_await async::run_blocking([&] {
    self.recent_->settled(self.client_.base_url(), report.job_id,
                          RecentOutcome{report.success, report.message.value_or(std::string())});
  });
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

async::Task<void> Poller::answer_repeat(const PollJob& job,
                                        const std::optional<RecentOutcome>& outcome) const {
  core::log::info(kTarget, "Job {} schon erhalten: nicht erneut gedruckt", job.id);
  if (auto acked = co_await client_.ack_job(job.id); !acked) {
    core::log::error(kTarget, "ACK fehlgeschlagen für {}: {}", job.id, acked.error().to_string());
    co_return;
  }
  // Still in hand: its own report follows.
  if (!outcome) co_return;
  std::optional<std::string> message;
  if (!outcome->success) message = outcome->message;
  if (auto reported = co_await client_.report_status(job.id, outcome->success, message);
      !reported) {
    core::log::error(kTarget, "Status-Report fehlgeschlagen: {}", reported.error().to_string());
  }
}

async::Task<void> Poller::fail_unreadable(const UnreadableJob& job) const {
  if (ledger_) co_await async::run_blocking([this, &job] { ledger_->held(job.id); });
  if (auto acked = co_await client_.ack_job(job.id); !acked) {
    core::log::error(kTarget, "ACK fehlgeschlagen für {}: {}", job.id, acked.error().to_string());
    co_await release(ledger_, job.id);
    co_return;
  }
  if (ledger_ && !ledger_->claim(job.id)) co_return;
  jobs_failed_->fetch_add(1);
  core::log::error(kTarget, "Job {} fehlgeschlagen: {}", job.id, job.reason);
  Report report{job.id, false, job.reason};
  auto reported = co_await client_.report_status(report.job_id, report.success, report.message);
  if (reported) {
    co_await release(ledger_, job.id);
    co_return;
  }
  const std::string text = reported.error().to_string();
  if (timings_.report_attempts <= 1 || !worth_retrying(reported.error())) {
    core::log::error(kTarget, "Status-Report fehlgeschlagen: {}", text);
    co_await release(ledger_, job.id);
    co_return;
  }
  const std::uint64_t pause_ms = timings_.retry_start_ms;
  core::log::warn(kTarget,
                  "Status-Report für {} fehlgeschlagen (Versuch 1 von {}): {} (Retry in {}ms)",
                  report.job_id, timings_.report_attempts, text, pause_ms);
  async::spawn(retry_report(client_, timings_, std::move(report), pause_ms, ledger_));
}

}  // namespace quorvane::network
