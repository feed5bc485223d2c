/*
 * Holds the development service's in-memory job queues, jobs, faults and request log, keyed by
 * client token. Admin input enters through enqueue, which registers each job and appends its
 * element to the token's queue. wake_waiter then moves that whole queue into the first held poll
 * for the token that has none yet. deliver stamps each job's delivery, and offer_overdue_again
 * re-queues delivered jobs that got no acknowledgement or status in time. Queues and waiters are
 * linked only through wake_waiter, so any change to a queue should be followed by a call to it.
 */
#include "state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <iterator>

namespace quorvane::devservice {

State::State(const Options& options)
    : hold(options.poll_hold),
      redeliver_after(options.redeliver_after),
      verbose(options.verbose),
      tokens(options.tokens.begin(), options.tokens.end()) {}

// The endpoint's own faults are checked before those under "any". The copy returned keeps its
// count from before the decrement. A fault with remaining 2 is returned twice, then popped; one
// with 0 or less is still returned once.
std::optional<Fault> State::take_fault(std::string_view endpoint) {
  for (std::string_view key : {endpoint, std::string_view("any")}) {
    auto it = faults.find(key);
    if (it == faults.end() || it->second.empty()) continue;
    Fault fault = it->second.front();
    if (--it->second.front().remaining <= 0) it->second.pop_front();
    return fault;
  }
  return std::nullopt;
}

// Each request is copied into owned strings, so the entry is still valid after the request's
// buffers are gone.
void State::record(const Request& request) {
  RecordedRequest entry;
  entry.method = std::string(request.method_string());
  entry.target = std::string(request.target());
  for (const auto& field : request) {
    entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  entry.body = request.body();
  requests.push_back(std::move(entry));
  while (requests.size() > kMaxRecordedRequests) requests.pop_front();
}

Job* State::find_job(const std::string& id, const std::string& token) {
  auto it = jobs.find(id);
  // A job held by another token counts as not found.
  if (it == jobs.end() || it->second.token != token) return nullptr;
  return &it->second;
}

namespace {

std::optional<std::string> string_at(const json::object& object, std::string_view key) {
  // A missing key and a non-string value both give nullopt.
  if (const auto* v = object.if_contains(key); v && v->is_string()) {
    return std::string(v->as_string());
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> State::enqueue(const std::string& token, const json::array& elements,
                                        const json::object& options) {
  std::vector<std::string> ids;
  auto& queue = queues[token];
  // Each element is taken by value, so adding an "id" leaves the caller's array unchanged.
  for (json::value element : elements) {
    std::string id;
    std::optional<std::string> inline_content;
    if (auto* object = element.if_object()) {
      if (!object->contains("id")) object->emplace("id", fmt::format("job-{}", next_job++));
      id = string_member(element, "id");
      inline_content = string_at(*object, "contentBase64");
    } else if (auto* array = element.if_array();
               array && !array->empty() && (*array)[0].is_string()) {
      // The array form of a job record: the id first, the inline content at index 4.
      id = std::string((*array)[0].as_string());
      if (array->size() > 4 && (*array)[4].is_string()) {
        inline_content = std::string((*array)[4].as_string());
      }
    }
    // An element without an id is still queued, but with an empty job_id and no Job record.
    if (!id.empty()) {
      Job& job = jobs[id];
      // Reusing an id replaces the earlier job record and resets its counters, but its earlier
      // queue entry stays.
      job = Job{};
      job.id = id;
      job.token = token;
      job.order = next_order++;
      job.title = string_member(element, "title");
      job.content_type = string_member(element, "contentType");
      job.inline_content = inline_content;
      job.content_reply = string_at(options, "contentReply");
      job.element = element;
      // Written out once here, so that a fetch of a large document starts answering at once, as
      // a service sending a stored file does; on a loaded machine building it per fetch took
      // longer than the client waits for a first byte.
      if (auto content = string_at(options, "content"); content && !job.content_reply) {
        job.content_reply = json::serialize(json::object{{"contentBase64", std::move(*content)}});
      }
    }
    ids.push_back(id);
    queue.push_back(PendingElement{std::move(element), id});
  }
  // This is called once after the whole batch, so a single poll receives every element.
  wake_waiter(token);
  return ids;
}

void State::wake_waiter(const std::string& token) {
  auto queue = queues.find(token);
  if (queue == queues.end() || queue->second.empty()) return;
  for (auto& waiter : waiters) {
    // A waiter whose jobs are already set has been served, and is skipped.
    if (waiter->token != token || waiter->jobs) continue;
    waiter->jobs.emplace(std::make_move_iterator(queue->second.begin()),
                         std::make_move_iterator(queue->second.end()));
    queue->second.clear();
    waiter->timer.cancel();
    return;
  }
}

// The elements go in front of anything queued since, in their own order.
void State::requeue_front(const std::string& token, std::vector<PendingElement> elements) {
  auto& queue = queues[token];
  queue.insert(queue.begin(), std::make_move_iterator(elements.begin()),
               std::make_move_iterator(elements.end()));
  wake_waiter(token);
}

json::array State::deliver(std::vector<PendingElement>& elements) {
  json::array out;
  for (auto& pending : elements) {
    if (!pending.job_id.empty()) {
      if (auto it = jobs.find(pending.job_id); it != jobs.end()) {
        it->second.delivered = true;
        ++it->second.deliveries;
        it->second.delivered_at = std::chrono::steady_clock::now();
        // Clearing offered_again allows the job to be offered again after its next overdue period.
        it->second.offered_again = false;
      }
    }
    out.push_back(pending.element);
  }
  return out;
}

void State::offer_overdue_again(std::chrono::steady_clock::time_point now) {
  // A zero or negative redeliver_after turns redelivery off.
  if (redeliver_after.count() <= 0) return;
  std::set<std::string> woken;
  for (auto& [id, job] : jobs) {
    if (!job.delivered || job.offered_again || job.acks > 0 || !job.statuses.empty() ||
        !job.element || now - job.delivered_at < redeliver_after) {
      continue;
    }
    job.offered_again = true;
    queues[job.token].push_back(PendingElement{*job.element, id});
    woken.insert(job.token);
  }
  // Each token is woken once, after all of its overdue jobs are queued.
  for (const auto& token : woken) wake_waiter(token);
}

std::size_t State::pending_jobs() const {
  std::size_t pending = 0;
  // Elements already moved to a waiter are no longer counted.
  for (const auto& [token, queue] : queues) pending += queue.size();
  return pending;
}

std::vector<const Job*> State::jobs_in_order() const {
  std::vector<const Job*> out;
  out.reserve(jobs.size());
  for (const auto& [id, job] : jobs) out.push_back(&job);
  // Sorting is needed because the map orders by id string, which puts "job-10" before "job-2".
  std::sort(out.begin(), out.end(), [](const Job* a, const Job* b) { return a->order < b->order; });
  return out;
}

void State::reset() {
  // Timers are cancelled, but the waiters stay in the list.
  for (auto& waiter : waiters) waiter->timer.cancel();
  jobs.clear();
  queues.clear();
  clients.clear();
  acks.clear();
  faults.clear();
  requests.clear();
}

}  // namespace quorvane::devservice
