/*
 * Keeps a bounded, mutex-guarded deque of history entries, oldest first. printing() builds an
 * entry outside the lock, then under it drops any entry with the same id, appends the new one and
 * trims the front down to capacity; finished() updates that entry by id, and newest_first() copies
 * the deque in reverse.
 */
#include "network/job_history.hpp"

#include <algorithm>

#include "core/time_text.hpp"

namespace quorvane::network {

std::string_view state_name(HistoryEntry::State state) {
  switch (state) {
    case HistoryEntry::State::Completed:
      return "completed";
    case HistoryEntry::State::Failed:
      return "failed";
    case HistoryEntry::State::Printing:
      break;
  }
  return "printing";
}

// A capacity of 0 is raised to 1, so the trim loop always keeps at least the newest entry.
JobHistory::JobHistory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void JobHistory::printing(const PollJob& job) {
  HistoryEntry entry;
  entry.job_id = job.id;
  entry.title = job.title;
  entry.printer =
      job.printerName && !job.printerName->empty() ? *job.printerName : "Standarddrucker";
  entry.type = job.documentType.empty() ? job.contentType : job.documentType;
  entry.time = core::clock_time_text();
  const std::lock_guard lock(mutex_);
  // Removing an earlier entry of this id keeps ids unique, so finished() finds the only one.
  std::erase_if(entries_, [&](const HistoryEntry& e) { return e.job_id == job.id; });
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
}

void JobHistory::finished(const std::string& job_id,
                          const std::expected<void, std::string>& outcome) {
  const std::lock_guard lock(mutex_);
  const auto it = std::ranges::find(entries_, job_id, &HistoryEntry::job_id);
  if (it == entries_.end()) return;
  it->state = outcome ? HistoryEntry::State::Completed : HistoryEntry::State::Failed;
  if (outcome) {
    it->error.reset();
  } else {
    it->error = outcome.error();
  }
}

std::vector<HistoryEntry> JobHistory::newest_first() const {
  const std::lock_guard lock(mutex_);
  return {entries_.rbegin(), entries_.rend()};
}

}  // namespace quorvane::network
