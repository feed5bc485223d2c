#pragma once
// Everything the development service knows: accepted tokens, jobs and their queues per token,
// waiting polls, registered clients, acknowledgements, recorded requests and injected faults.
//
// Thread: the service's one io_context thread owns the state; nothing here locks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages.hpp"
#include "server.hpp"

namespace quorvane::devservice {

struct ReportedStatus {
  std::string status;
  std::string message;
  std::string body;
};

struct Job {
  std::string id;
  std::string token;
  std::uint64_t order = 0;  // enqueue order, for listing
  std::string title;        // as the element gave them; "" when it gave none
  std::string content_type;
  bool delivered = false;
  int deliveries = 0;  // poll replies that carried it
  std::chrono::steady_clock::time_point delivered_at{};
  bool offered_again = false;          // queued anew, not delivered since
  std::optional<json::value> element;  // as it was queued, for offering it again
  int acks = 0;
  int content_fetches = 0;
  std::vector<ReportedStatus> statuses;
  std::optional<std::string> inline_content;
  std::optional<std::string> content_reply;
};

// One element of a poll reply as the admin API queued it.
struct PendingElement {
  json::value element;
  std::string job_id;  // empty when the element names no job
};

struct Client {
  std::string token;
  std::string client_id;
  json::value registration;
  std::string registration_body;
  int registrations = 0;
  int heartbeats = 0;
};

// The next `remaining` requests of an endpoint wait `delay`, then are dropped, answered with
// raw bytes, or answered with status and body, in that order of precedence.
struct Fault {
  int remaining = 1;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<std::string> raw;
  std::optional<unsigned> status;
  std::string body;
  std::string content_type = "application/json";
  // Above 0: the reply, whatever it is, goes out this many bytes a second.
  std::size_t trickle_bytes = 0;
  // A reply that never ends (Endless), at trickle_bytes a second when that is set.
  bool endless = false;
  // Above 1, poll only: each job of the reply is listed this many times in a row.
  int repeat = 1;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A held poll: its timer is cancelled when jobs are handed to it.
struct Waiter {
  Waiter(boost::asio::any_io_executor executor, std::string t)
      : token(std::move(t)), timer(std::move(executor)) {}
  std::string token;
  boost::asio::steady_timer timer;
  std::optional<std::vector<PendingElement>> jobs;
};

struct State {
  explicit State(const Options& options);

  // The next fault for the endpoint, or for "any"; counts it down.
  std::optional<Fault> take_fault(std::string_view endpoint);
  // Keeps the newest kMaxRecordedRequests requests.
  void record(const Request& request);
  // Queues the elements for the token (an object without "id" gets one) and wakes a poll.
  // Returns the job id of each element, "" for one that names none.
  std::vector<std::string> enqueue(const std::string& token, const json::array& elements,
                                   const json::object& options);
  // Hands the token's whole queue to its first poll that has none yet.
  void wake_waiter(const std::string& token);
  // Puts the elements of a poll whose client went away back at the front of its queue.
  void requeue_front(const std::string& token, std::vector<PendingElement> elements);
  // The reply's "jobs" array; marks each job delivered.
  json::array deliver(std::vector<PendingElement>& elements);
  // Queues anew every job that was delivered and has been neither acknowledged nor reported
  // for redeliver_after, as a cloud service does with a client that went away.
  void offer_overdue_again(std::chrono::steady_clock::time_point now);
  // The job with this id, when it belongs to the token.
  Job* find_job(const std::string& id, const std::string& token);
  std::size_t pending_jobs() const;
  // Every job in the order it was enqueued.
  std::vector<const Job*> jobs_in_order() const;
  // Ends every held poll and forgets jobs, queues, clients, acks, faults and requests; the
  // tokens and settings stay.
  void reset();

  static constexpr std::size_t kMaxRecordedRequests = 1000;

  std::chrono::milliseconds hold;
  std::chrono::milliseconds redeliver_after;
  bool verbose;
  std::set<std::string> tokens;
  std::map<std::string, Job> jobs;
  std::map<std::string, std::deque<PendingElement>> queues;
  std::list<std::shared_ptr<Waiter>> waiters;
  std::vector<Client> clients;
  std::vector<std::string> acks;
  std::deque<RecordedRequest> requests;
  std::map<std::string, std::deque<Fault>, std::less<>> faults;
  std::uint64_t next_job = 1;
  std::uint64_t next_order = 1;
  std::uint64_t next_client = 1;
};

}  // namespace quorvane::devservice
