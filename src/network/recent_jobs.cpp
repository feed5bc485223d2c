/*
 * Keeps a bounded, day-long memory of job keys (scope and id joined by a newline) with their
 * outcomes, and records each change as one JSON line appended to a file. open() loads the file,
 * prunes it, rewrites it whole and keeps an append descriptor. taken() and settled() prune, append
 * a line, then update the map through remember(). entries_ and order_ hold the same keys, order_
 * by first insertion, and mutex_ guards them and the file state.
 */
#include "network/recent_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "network/wire_json.hpp"

namespace quorvane::network {
namespace {

namespace json = boost::json;

constexpr auto kTarget = core::log::target::kPoller;

// Example: scope "s" and id "42" give "s\n42", so equal ids under different scopes do not collide.
std::string key_of(std::string_view scope, std::string_view id) {
  std::string key(scope);
  key.push_back('\n');
  key.append(id);
  return key;
}

// Cuts at a byte limit without splitting a UTF-8 character: with "aé" (bytes 61 C3 A9) and limit
// 2, text[2] is the continuation byte A9, so end steps back to 1 and the result is "a".
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Not inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string taken_line(const std::string& key, std::int64_t at) {
  return json::serialize(json::array{"taken", at, lossy_utf8(key)}) + "\n";
}

// Five elements: kind, taken time, key, success flag and message; load() takes "settled" lines
// only in exactly this shape.
std::string settled_line(const std::string& key, std::int64_t at, const RecentOutcome& outcome) {
  return json::serialize(
             json::array{"settled", at, lossy_utf8(key), outcome.success, outcome.message}) +
         "\n";
}

}  // namespace

RecentJobs::RecentJobs(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RecentJobs::~RecentJobs() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<RecentJobs> RecentJobs::open(std::filesystem::path path, Clock clock) {
  auto jobs = std::make_shared<RecentJobs>(std::move(clock));
  jobs->path_ = std::move(path);
  const std::lock_guard lock(jobs->mutex_);
  jobs->load();
  jobs->prune(jobs->now_seconds());
  // Rewriting right after loading drops the lines of pruned entries and the superseded lines of
  // each key, and opens the append descriptor.
  jobs->rewrite();
  return jobs;
}

std::int64_t RecentJobs::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::optional<std::optional<RecentOutcome>> RecentJobs::find(std::string_view scope,
                                                             std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_of(scope, id));
  if (it == entries_.end()) return std::nullopt;
  // An entry expires at exactly kKeepFor: taken at 1000, it is found up to now 87399 and gone at
  // 87400.
  if (it->second.taken_at + std::chrono::seconds(kKeepFor).count() <= now_seconds()) {
    return std::nullopt;
  }
  // The inner optional is empty while the job is taken but not yet settled.
  return it->second.outcome;
}

void RecentJobs::taken(std::string_view scope, std::string_view id) {
  if (id.size() > kMaxIdBytes) return;
  const std::lock_guard lock(mutex_);
  const auto now = now_seconds();
  prune(now);
  std::string key = key_of(scope, id);
  // A repeat keeps the first taken_at and any outcome already recorded.
  if (entries_.contains(key)) return;
  append(taken_line(key, now));
  remember(key, now, std::nullopt);
}

void RecentJobs::settled(std::string_view scope, std::string_view id,
                         const RecentOutcome& outcome) {
  if (id.size() > kMaxIdBytes) return;
  const std::lock_guard lock(mutex_);
  const auto now = now_seconds();
  prune(now);
  RecentOutcome kept{outcome.success, cut(outcome.message, kMaxMessageBytes)};
  std::string key = key_of(scope, id);
  const auto it = entries_.find(key);
  // A settled job keeps the time it was taken, so settling does not lengthen its day; without an
  // entry the settle time counts as taken.
  const std::int64_t at = it == entries_.end() ? now : it->second.taken_at;
  append(settled_line(key, at, kept));
  remember(key, at, std::move(kept));
}

std::size_t RecentJobs::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void RecentJobs::remember(const std::string& key, std::int64_t at,
                          std::optional<RecentOutcome> outcome) {
  auto [it, inserted] = entries_.try_emplace(key);
  // An existing key keeps its place in order_, so eviction follows first insertion, not the latest
  // update.
  if (inserted) order_.push_back(key);
  it->second.taken_at = at;
  it->second.outcome = std::move(outcome);
  while (entries_.size() > kMaxEntries) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void RecentJobs::prune(std::int64_t now) {
  // Example: now 100000 gives oldest 13600; an entry taken at 13600 is dropped, one at 13601
  // stays.
  const std::int64_t oldest = now - std::chrono::seconds(kKeepFor).count();
  while (!order_.empty()) {
    const auto it = entries_.find(order_.front());
    if (it != entries_.end() && it->second.taken_at > oldest && entries_.size() <= kMaxEntries) {
      break;
    }
    if (it != entries_.end()) entries_.erase(it);
    order_.pop_front();
  }
}

void RecentJobs::load() {
  auto text = core::read_file(*path_);
  if (!text) {
    std::error_code ec;
    // A missing file is the normal first start and stays silent; only a file that exists but
    // cannot be read is logged.
    if (std::filesystem::exists(*path_, ec)) {
      core::log::warn(kTarget, "Liste der erhaltenen Jobs nicht lesbar: {}", text.error());
    }
    return;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A line cut short by a crash, or anything else that is not ours, is passed over.
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    const auto* fields = ec ? nullptr : value.if_array();
    if (!fields || fields->size() < 3 || !(*fields)[0].is_string() || !(*fields)[1].is_int64() ||
        !(*fields)[2].is_string()) {
      continue;
    }
    const std::string kind((*fields)[0].as_string());
    const std::int64_t at = (*fields)[1].as_int64();
    const std::string key((*fields)[2].as_string());
    // A "taken" line never overwrites an entry, so an outcome read earlier for the same key
    // survives; a "settled" line always replaces it.
    if (kind == "taken" && fields->size() == 3) {
      if (!entries_.contains(key)) remember(key, at, std::nullopt);
    } else if (kind == "settled" && fields->size() == 5 && (*fields)[3].is_bool() &&
               (*fields)[4].is_string()) {
      remember(key, at,
               RecentOutcome{(*fields)[3].as_bool(), std::string((*fields)[4].as_string())});
    }
  }
}

void RecentJobs::rewrite() {
  if (!path_ || file_failed_) return;
  std::string text;
  for (const auto& key : order_) {
    const Entry& entry = entries_.at(key);
    text += entry.outcome ? settled_line(key, entry.taken_at, *entry.outcome)
                          : taken_line(key, entry.taken_at);
  }
  // The atomic write replaces the file, so the old descriptor would keep appending to the replaced
  // one; it is closed first and reopened after.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (auto written = core::write_file_atomic(*path_, text); !written) {
    file_failed_ = true;
    core::log::warn(kTarget, "Liste der erhaltenen Jobs nicht speicherbar: {}", written.error());
    return;
  }
  lines_ = order_.size();
  fd_ = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    file_failed_ = true;
    core::log::warn(kTarget, "Liste der erhaltenen Jobs nicht speicherbar: {}",
                    core::io_error_text(errno));
  }
}

void RecentJobs::append(const std::string& line) {
  if (!path_ || file_failed_) return;
  // Far more lines than entries: start the file afresh with the entries alone.
  if (lines_ > 2 * entries_.size() + 1000) rewrite();
  if (fd_ < 0) return;
  if (const int err = core::write_all(fd_, line); err != 0) {
    file_failed_ = true;
    core::log::warn(kTarget, "Liste der erhaltenen Jobs nicht speicherbar: {}",
                    core::io_error_text(err));
    return;
  }
  ++lines_;
}

}  // namespace quorvane::network
