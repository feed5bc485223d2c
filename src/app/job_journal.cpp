/*
 * Keeps a JSON file of the jobs the pollers hold but have not yet reported, so that a later start
 * can tell the service they ended while printing. Construction reads the entries an earlier run
 * left. Each poller gets a TokenLedger that forwards to the shared journal with its token and
 * client bound. Every change that alters the file rewrites it whole under the mutex.
 * report_left_jobs reports each left entry and forgets it once it is reported or refused for good.
 */
#include "app/job_journal.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "core/file_io.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

constexpr auto kTarget = core::log::target::kLib;

// A file that cannot be read gives an empty list without a warning. Text that does not parse, or
// that has no "jobs" array, is warned about and dropped. Array items without a string "token" and
// a string "job" are skipped one by one.
std::vector<JobJournal::Left> read_left(const std::filesystem::path& path) {
  std::vector<JobJournal::Left> left;
  auto text = core::read_file(path);
  if (!text) return left;
  boost::system::error_code error;
  const auto value = boost::json::parse(*text, error);
  const auto* object = error ? nullptr : value.if_object();
  const auto* jobs = object ? object->if_contains("jobs") : nullptr;
  if (!jobs || !jobs->is_array()) {
    core::log::warn(kTarget, "{} unlesbar, verworfen", path.string());
    return left;
  }
  for (const auto& job : jobs->get_array()) {
    const auto* entry = job.if_object();
    const auto* token = entry ? entry->if_contains("token") : nullptr;
    const auto* id = entry ? entry->if_contains("job") : nullptr;
    if (token && token->is_string() && id && id->is_string()) {
      left.push_back({std::string(token->get_string()), std::string(id->get_string())});
    }
  }
  return left;
}

// Binds one token's id and client, so a poller passes only job ids. Its shared_ptr keeps the
// journal alive as long as the ledger lives.
class TokenLedger final : public network::JobLedger {
 public:
  TokenLedger(std::shared_ptr<JobJournal> journal, std::string token_id, network::ApiClient client)
      : journal_(std::move(journal)), token_id_(std::move(token_id)), client_(std::move(client)) {}

  void held(const std::string& job_id) override { journal_->held(token_id_, job_id, client_); }
  bool claim(const std::string& job_id) override { return journal_->claim(job_id); }
  void told(const std::string& job_id) override { journal_->told(job_id); }

 private:
  std::shared_ptr<JobJournal> journal_;
  std::string token_id_;
  network::ApiClient client_;
};

}  // namespace

JobJournal::JobJournal(std::filesystem::path path)
    : path_(std::move(path)), left_(read_left(path_)) {}

std::vector<JobJournal::Left> JobJournal::left_by_earlier_run() const {
  const std::lock_guard lock(mutex_);
  return left_;
}

// Erases every left entry with this id, duplicates included, and rewrites the file even when none
// matched.
void JobJournal::forget_left(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  std::erase_if(left_, [&](const Left& left) { return left.job_id == job_id; });
  write_locked();
}

// shared_from_this requires that the journal is already owned by a std::shared_ptr.
std::shared_ptr<network::JobLedger> JobJournal::ledger_for(std::string token_id,
                                                           network::ApiClient client) {
  return std::make_shared<TokenLedger>(shared_from_this(), std::move(token_id), std::move(client));
}

// An unknown job is ignored. The file is not rewritten, because the print jobs are not stored in
// it.
void JobJournal::attach(const std::string& job_id,
                        std::shared_ptr<const platform::cups::SubmittedJobs> jobs) {
  const std::lock_guard lock(mutex_);
  if (auto it = entries_.find(job_id); it != entries_.end()) it->second.cups_jobs = std::move(jobs);
}

// Claimed entries still count; only the reported ones do not.
std::size_t JobJournal::in_hand() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(entries_, [](const auto& entry) { return !entry.second.reported; }));
}

// A reported entry stays in memory, so claim still sees it, but it drops out of the file. Only
// told removes it.
void JobJournal::reported(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return;
  it->second.reported = true;
  write_locked();
}

// Marks each unclaimed entry as claimed, so a later claim of the same job returns false. The
// entries themselves stay in the journal.
std::vector<JobJournal::InHand> JobJournal::claim_all() {
  std::vector<InHand> claimed;
  const std::lock_guard lock(mutex_);
  for (auto& [job_id, entry] : entries_) {
    if (entry.claimed) continue;
    entry.claimed = true;
    claimed.push_back(InHand{job_id, entry.client, entry.cups_jobs});
  }
  return claimed;
}

void JobJournal::held(const std::string& token_id, const std::string& job_id,
                      network::ApiClient client) {
  const std::lock_guard lock(mutex_);
  // A job noted again replaces the earlier entry, and its print jobs start out null.
  entries_.insert_or_assign(job_id, Entry{token_id, std::move(client), nullptr, false});
  write_locked();
}

bool JobJournal::claim(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(job_id);
  // A job the journal does not hold was never noted: nobody else tells it.
  if (it == entries_.end()) return true;
  // Only the first claim of a noted job succeeds; every later one returns false.
  if (it->second.claimed) return false;
  it->second.claimed = true;
  return true;
}

void JobJournal::told(const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  // Only an erased entry changes the file, so an unknown id writes nothing.
  if (entries_.erase(job_id) == 0) return;
  write_locked();
}

// The caller holds mutex_. The file lists the left entries first, then the held ones not yet
// reported. For example, 1 left entry plus 2 held entries, one of them reported, gives 2 items. A
// failed write is only logged, and the state in memory stays as it is.
void JobJournal::write_locked() {
  boost::json::array jobs;
  for (const auto& left : left_) {
    jobs.push_back(boost::json::object{{"token", left.token_id}, {"job", left.job_id}});
  }
  for (const auto& [job_id, entry] : entries_) {
    if (entry.reported) continue;
    jobs.push_back(boost::json::object{{"token", entry.token_id}, {"job", job_id}});
  }
  const std::string text = boost::json::serialize(boost::json::object{{"jobs", std::move(jobs)}});
  if (auto written = core::write_file_atomic(path_, text); !written) {
    core::log::warn(kTarget, "{} nicht geschrieben: {}", path_.string(), written.error());
  }
}

async::Task<void> report_left_jobs(std::shared_ptr<JobJournal> journal, ConfigHandle config,
                                   network::HttpSettings http) {
  const auto left = journal->left_by_earlier_run();
  if (left.empty()) co_return;
  // One copy of the configuration serves every left job, so later token changes do not affect this
  // run.
  const core::AppConfig snapshot =
      co_await config->with([](const core::AppConfig& current) { return current; });
  for (const auto& job : left) {
    const auto token = std::ranges::find(snapshot.tokens, job.token_id, &core::TokenEntry::id);
    if (token == snapshot.tokens.end()) {
      core::log::warn(kTarget, "Job {}: Token nicht mehr vorhanden, Abbruch nicht gemeldet",
                      job.job_id);
      // forget_left writes the file, so it runs off the async context.
      co_await async::run_blocking([&] { journal->forget_left(job.job_id); });
      continue;
    }
    auto client = network::ApiClient::create(snapshot.server_url, token->token, http);
    // Without a client the entry stays in the file and is tried again at the next start.
    if (!client) continue;
    const std::string message(kEndedWhilePrinting);
    core::log::error(core::log::target::kPoller, "Job {} fehlgeschlagen: {}", job.job_id, message);
    // The job is reported as failed, with the fixed message also written to the log.
    auto reported = co_await client->report_status(job.job_id, false, message);
    if (!reported) {
      core::log::error(core::log::target::kPoller, "Status-Report fehlgeschlagen: {}",
                       reported.error().to_string());
      // The service never heard of it, or refuses it for good; a later start would do no better.
      if (!reported.error().may_pass()) {
        co_await async::run_blocking([&] { journal->forget_left(job.job_id); });
      }
      continue;
    }
    // Only a report the service accepted, or one refused for good, removes the entry. A passing
    // failure keeps it for the next start.
    co_await async::run_blocking([&] { journal->forget_left(job.job_id); });
  }
}

}  // namespace quorvane::app
