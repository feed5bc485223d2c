#pragma once
// The acknowledged jobs whose outcome the service has not heard yet. They are kept in memory,
// with the client that reports them and the jobs they gave cupsd, and in a small file of the
// data folder, replaced whole at every change (temporary file, sync, rename), so that a crash
// or a kill leaves the list as it was: the next start reports each such job failed.
//
// Thread: every member may be called from any thread; the ones that write the file block and
// belong on the blocking pool.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "async/runtime.hpp"
#include "network/api_client.hpp"
#include "network/job_ledger.hpp"
#include "platform/cups_client.hpp"

namespace quorvane::app {

inline constexpr std::string_view kJobJournalFile = "jobs-in-hand.json";

// Told to the service for a job that an earlier run acknowledged and left without a report.
inline constexpr std::string_view kEndedWhilePrinting =
    "Spooler error: Quorvane wurde während des Drucks beendet; ob der Auftrag gedruckt wurde, "
    "ist nicht bekannt";
// Told for a job that a quit could not wait for; its jobs at cupsd are cancelled.
inline constexpr std::string_view kCancelledByQuit =
    "Spooler error: Abgebrochen, weil Quorvane beendet wurde, bevor der Druck fertig war";

class JobJournal : public std::enable_shared_from_this<JobJournal> {
 public:
  struct Left {
    std::string token_id;
    std::string job_id;
  };
  struct InHand {
    std::string job_id;
    network::ApiClient client;
    std::shared_ptr<const platform::cups::SubmittedJobs> cups_jobs;  // may be null
  };

  // Reads the list an earlier run left in the file; an unreadable file counts as empty.
  explicit JobJournal(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // What the earlier run left, each entry until forget_left() is called for it.
  std::vector<Left> left_by_earlier_run() const;
  void forget_left(const std::string& job_id);

  // A ledger for the pollers of one token, reporting through `client`.
  std::shared_ptr<network::JobLedger> ledger_for(std::string token_id, network::ApiClient client);

  // The jobs that the print calls of this job gave cupsd, for a quit to cancel.
  void attach(const std::string& job_id, std::shared_ptr<const platform::cups::SubmittedJobs> jobs);

  // Jobs acknowledged and not yet told (claimed or not).
  std::size_t in_hand() const;
  // Claims every job not claimed yet, for a quit that tells them itself.
  std::vector<InHand> claim_all();
  // A claimed job was told by its claimer outside the ledger: it leaves the file, and the
  // ledger's late claim for it stays refused.
  void reported(const std::string& job_id);

  // The members of the ledger, by job id.
  void held(const std::string& token_id, const std::string& job_id, network::ApiClient client);
  bool claim(const std::string& job_id);
  void told(const std::string& job_id);

 private:
  struct Entry {
    std::string token_id;
    network::ApiClient client;
    std::shared_ptr<const platform::cups::SubmittedJobs> cups_jobs;
    bool claimed = false;
    bool reported = false;
  };

  // Writes the file from the entries; the caller holds mutex_.
  void write_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<Left> left_;
};

// Tells the service of every job that an earlier run left in the journal: failed, with
// kEndedWhilePrinting, through the token of the same id as configured now. An entry leaves the
// journal once told, or when its token is gone; one that cannot be told now stays for the next
// start.
[[nodiscard]] async::Task<void> report_left_jobs(std::shared_ptr<JobJournal> journal,
                                                 ConfigHandle config, network::HttpSettings http);

}  // namespace quorvane::app
