#pragma once
// The jobs this client took lately and what it reported for each, so that a job the service
// hands out again is not printed twice. An entry lasts a day, there are at most kMaxEntries,
// and they are kept in a small file of the data folder so that a restart remembers them.
// A job counts as taken once its acknowledgement went through: one whose acknowledgement
// failed may come again and print.
//
// The file holds one line per event ("taken" or "settled", compact JSON), appended as they
// happen and rewritten whole (atomically) at open and when it holds far more lines than
// entries. A file that cannot be read or written costs the memory of restarts, nothing else:
// the entries stay in memory and one line says so.
//
// Thread: every member may be called from any thread (one mutex). taken() and settled() may
// write the file: call them from the blocking pool.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane::network {

struct RecentOutcome {
  bool success = false;
  std::string message;  // the failure text the service was told; empty on success
  bool operator==(const RecentOutcome&) const = default;
};

class RecentJobs {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::hours kKeepFor{24};
  static constexpr std::size_t kMaxEntries = 10000;
  // Longer ids are never the service's own; they are not kept.
  static constexpr std::size_t kMaxIdBytes = 512;
  // A longer failure text is kept cut to this.
  static constexpr std::size_t kMaxMessageBytes = 4096;

  // Memory only.
  explicit RecentJobs(Clock clock = {});
  // Reads the file when there is one and keeps the entries there from now on.
  static std::shared_ptr<RecentJobs> open(std::filesystem::path path, Clock clock = {});

  RecentJobs(const RecentJobs&) = delete;
  RecentJobs& operator=(const RecentJobs&) = delete;
  ~RecentJobs();

  // Whether the job was taken within the last day; its outcome once it was settled. `scope`
  // keeps the ids of different services apart (the server URL).
  [[nodiscard]] std::optional<std::optional<RecentOutcome>> find(std::string_view scope,
                                                                 std::string_view id) const;
  // The job's acknowledgement went through. A job taken already keeps its entry.
  void taken(std::string_view scope, std::string_view id);
  // What the service was told of a taken job (the entry is made when it is missing).
  void settled(std::string_view scope, std::string_view id, const RecentOutcome& outcome);

  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t taken_at = 0;  // seconds since the epoch
    std::optional<RecentOutcome> outcome;
  };

  std::int64_t now_seconds() const;
  // Drops entries older than a day and the oldest beyond kMaxEntries. Mutex held.
  void prune(std::int64_t now);
  void remember(const std::string& key, std::int64_t at, std::optional<RecentOutcome> outcome);
  // Mutex held.
  void append(const std::string& line);
  void rewrite();
  void load();

  Clock clock_;
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // keys, oldest first
  std::size_t lines_ = 0;          // lines in the file
  int fd_ = -1;
  bool file_failed_ = false;
};

}  // namespace quorvane::network
