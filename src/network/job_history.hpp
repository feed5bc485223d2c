#pragma once
// The jobs of this run as the history view lists them: one entry per acknowledged job, set to
// printing when its print starts and to its outcome when that is known. Bounded: the oldest
// entries go first.
//
// Thread: every member may be called from any thread; each holds a short lock.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/poll_job.hpp"

namespace quorvane::network {

struct HistoryEntry {
  enum class State { Printing, Completed, Failed };

  std::string job_id;
  std::string title;
  std::string printer;  // the job's printer, or the default's placeholder when it names none
  std::string type;     // the service's kind of document, else the content type
  std::string time;     // local "%H:%M:%S" when the job was taken on
  State state = State::Printing;
  std::optional<std::string> error;  // why it failed

  bool operator==(const HistoryEntry&) const = default;
};

// What a row says for its state: "printing", "completed", "failed".
std::string_view state_name(HistoryEntry::State state);

class JobHistory {
 public:
  static constexpr std::size_t kDefaultCapacity = 200;
  explicit JobHistory(std::size_t capacity = kDefaultCapacity);

  // A job taken on; a job id seen before starts over as printing.
  void printing(const PollJob& job);
  // Its outcome; unknown ids (dropped from the bound meanwhile) are ignored.
  void finished(const std::string& job_id, const std::expected<void, std::string>& outcome);

  std::vector<HistoryEntry> newest_first() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<HistoryEntry> entries_;  // oldest first
};

}  // namespace quorvane::network
