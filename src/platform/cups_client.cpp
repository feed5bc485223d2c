#include "platform/cups_client.hpp"

#include <cups/cups.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/ascii.hpp"

namespace quorvane::platform::cups {
namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;

std::string trim_right(std::string text) {
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()) != nullptr) text.pop_back();
  return text;
}

std::string system_error_text(int status, const char* message) {
  std::string text = trim_right(message ? message : "");
  if (text.empty()) return fmt::format("0x{:08X}", static_cast<std::uint32_t>(status));
  return fmt::format("{} (0x{:08X})", text, static_cast<std::uint32_t>(status));
}

// The error that the last libcups call of this thread left.
std::string last_error_text() { return system_error_text(cupsLastError(), cupsLastErrorString()); }

// For calls that answer with an HTTP status: libcups usually also sets its IPP error.
std::string http_error_text(http_status_t status) {
  if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return last_error_text();
  return system_error_text(static_cast<int>(status), httpStatus(status));
}

struct HttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpDeleter>;

struct DestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using Dest = std::unique_ptr<cups_dest_t, DestDeleter>;

struct DestInfoDeleter {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using DestInfo = std::unique_ptr<cups_dinfo_t, DestInfoDeleter>;

using Clock = std::chrono::steady_clock;

// What the calls of this thread met since its latest begin_attempt().
thread_local Attempt t_attempt;

std::atomic<std::int64_t> g_call_timeout_ms{CallTimeouts{}.call.count()};
std::atomic<std::int64_t> g_document_answer_timeout_ms{CallTimeouts{}.document_answer.count()};

Clock::duration call_timeout() {
  return std::chrono::milliseconds(g_call_timeout_ms.load(std::memory_order_relaxed));
}

// Cuts the connections of calls that have run past their deadline: libcups waits for ever for
// a cupsd that has taken the connection and does not answer (stopped, hung). libcups's own time
// limit would do it too, but on a connection that has one it polls before every read and write,
// which triples the cost of a long listing and of every raw job.
class DeadlineWatch {
 public:
  static DeadlineWatch& instance() {
    // Never destroyed: calls may still run when static destructors do.
    static auto* watch = new DeadlineWatch();
    return *watch;
  }

  std::uint64_t watch(int fd, Clock::time_point deadline) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_id_;
    watched_.emplace(id, Watched{fd, deadline, false});
    wake_for(deadline);
    return id;
  }

  // A later deadline for the same call.
  void extend(std::uint64_t id, Clock::time_point deadline) {
    const std::lock_guard lock(mutex_);
    const auto it = watched_.find(id);
    if (it == watched_.end() || it->second.cut) return;
    it->second.deadline = deadline;
    wake_for(deadline);
  }

  // True when the deadline has passed and the connection was cut.
  bool cut(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    const auto it = watched_.find(id);
    return it != watched_.end() && it->second.cut;
  }

  // Once this returns, the descriptor is not touched again.
  void forget(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    watched_.erase(id);
  }

 private:
  struct Watched {
    int fd;
    Clock::time_point deadline;
    bool cut;
  };

  void wake_for(Clock::time_point deadline) {
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (!waiting_until_ || deadline < *waiting_until_) {
      // A watcher that wakes before this deadline looks at it then; a wake per call would cost
      // every job a thread switch.
      wake_.notify_one();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      for (auto& [id, w] : watched_) {
        if (w.cut) continue;
        if (w.deadline <= now) {
          // The reads and writes of libcups fail at once; the call ends as unreachable.
          ::shutdown(w.fd, SHUT_RDWR);
          w.cut = true;
        } else if (!next || w.deadline < *next) {
          next = w.deadline;
        }
      }
      waiting_until_ = next;
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::uint64_t next_id_ = 0;
  std::optional<Clock::time_point> waiting_until_;  // none: waits for a call
  std::thread thread_;
};

// The deadline of one call on a connection, from construction to destruction. A cupsd that lets
// it pass without a word counts as not reachable; the connection, broken by that, is not kept.
class CallDeadline {
 public:
  CallDeadline(http_t* http, Clock::duration timeout)
      : timeout_(timeout),
        id_(DeadlineWatch::instance().watch(httpGetFd(http), Clock::now() + timeout)) {}
  ~CallDeadline() { DeadlineWatch::instance().forget(id_); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The call goes on with another step that may take the whole timeout (a block of a document).
  void extend() { DeadlineWatch::instance().extend(id_, Clock::now() + timeout_); }

  // cupsd let the deadline pass without a word; said so as not answering.
  bool passed() const {
    if (!DeadlineWatch::instance().cut(id_)) return false;
    t_attempt.unanswered = true;
    return true;
  }

 private:
  Clock::duration timeout_;
  std::uint64_t id_;
};

// Connections that carried libcups's own limit: not kept for the next user.
std::mutex g_limited_mutex;
std::unordered_set<http_t*> g_limited;

bool was_limited(http_t* http) {
  const std::lock_guard lock(g_limited_mutex);
  return g_limited.erase(http) > 0;
}

// libcups's own time limit, for the calls that make several requests: a request that finds its
// connection cut has libcups connect anew, and there only its own limit holds. It makes libcups
// poll before every read and write, so the calls that make one request use CallDeadline.
class LibcupsDeadline {
 public:
  LibcupsDeadline(http_t* http, Clock::duration timeout)
      : http_(http), deadline_(Clock::now() + timeout) {
    httpSetTimeout(http_, std::chrono::duration<double>(timeout).count(), &keep_waiting, this);
  }
  ~LibcupsDeadline() {
    httpSetTimeout(http_, 0.0, nullptr, nullptr);
    // libcups keeps polling before every read and write of a connection that ever had a limit.
    const std::lock_guard lock(g_limited_mutex);
    g_limited.insert(http_);
  }
  LibcupsDeadline(const LibcupsDeadline&) = delete;
  LibcupsDeadline& operator=(const LibcupsDeadline&) = delete;

  // cupsd let the deadline pass without a word; said so as not answering.
  bool passed() const {
    if (!passed_) return false;
    t_attempt.unanswered = true;
    return true;
  }

 private:
  static int keep_waiting(http_t* /*http*/, void* self) {
    auto* deadline = static_cast<LibcupsDeadline*>(self);
    if (Clock::now() < deadline->deadline_) return 1;
    deadline->passed_ = true;
    return 0;
  }

  http_t* http_;
  Clock::time_point deadline_;
  bool passed_ = false;
};

// What Create-Job needs of a queue. cupsCreateJob looks the queue up and reads all of its
// attributes for every job, two requests that cost more than the job itself; the jobs on one
// queue share one reading instead. Only read by libcups once made, so threads may share it.
struct JobTarget {
  Dest dest;
  DestInfo info;
  Clock::time_point read_at;
};

// cupsd does not answer at all. Said as such, with where it was looked for: the errno that a
// failed connect leaves behind is not reliable ("Bad file descriptor" for a missing socket).
std::string unreachable_text() {
  std::string where = cupsServer();
  if (!where.starts_with('/')) where += fmt::format(":{}", ippPort());
  const std::string message =
      fmt::format("Drucksystem nicht erreichbar: CUPS antwortet nicht unter {}", where);
  return system_error_text(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, message.c_str());
}

std::atomic<std::uint64_t> g_connections_opened{0};

// A new connection; a cupsd that does not answer is said as such.
std::expected<Http, std::string> connect() {
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                   static_cast<int>(g_call_timeout_ms.load(std::memory_order_relaxed)), nullptr);
  if (!http) {
    t_attempt.unanswered = true;
    return std::unexpected(unreachable_text());
  }
  g_connections_opened.fetch_add(1, std::memory_order_relaxed);
  return Http(http);
}

// A request that broke off in the middle: mostly cupsd went away, and then that is the reason
// (libcups has only a bare HTTP error for it).
std::string broken_request_text(std::string spooler_text) {
  if (!connect()) return unreachable_text();
  return spooler_text;
}

// The reason a rejecting queue was given (cupsreject -r), when it was given one.
std::optional<std::string> rejection_reason(http_t* http, const std::string& queue) {
  const CallDeadline deadline(http, call_timeout());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = fmt::format("ipp://localhost/printers/{}", queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-state-message");
  ipp_t* response = cupsDoRequest(http, request, "/");
  std::optional<std::string> reason;
  ipp_attribute_t* attr = ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
  if (const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr) {
    // cupsd's own words for a queue rejected without a reason say nothing new.
    if (*text != '\0' && std::strcmp(text, "Rejecting Jobs") != 0) reason = text;
  }
  ippDelete(response);
  return reason;
}

// The server this thread's libcups talks to: connections and queue details belong to it.
std::string server_key() { return fmt::format("{}:{}", cupsServer(), ippPort()); }

// Between two requests a kept connection has nothing to read; anything readable is cupsd
// closing it (stopped, restarted, idle timeout).
bool still_open(http_t* http) {
  if (httpGetReady(http) > 0) return false;
  pollfd p{httpGetFd(http), POLLIN | POLLRDHUP, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// Idle connections, kept so that a job does not pay for a connect and its set-up every time.
class ConnectionPool {
 public:
  Http take(const std::string& key) {
    for (;;) {
      Http http;
      {
        const std::lock_guard lock(mutex_);
        auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const auto& entry) { return entry.first == key; });
        if (it == idle_.rend()) return nullptr;
        http = std::move(it->second);
        idle_.erase(std::next(it).base());
      }
      if (still_open(http.get())) return http;
    }
  }

  // Only a connection that finished its last request cleanly can carry the next one.
  void give(std::string key, Http http) {
    if (!http || was_limited(http.get()) || httpGetState(http.get()) != HTTP_STATE_WAITING ||
        httpError(http.get()) != 0) {
      return;
    }
    const std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
    idle_.emplace_back(std::move(key), std::move(http));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Http>> idle_;
};

ConnectionPool& pool() {
  static ConnectionPool instance;
  return instance;
}

// A connection for one user: taken from the pool or opened, given back when done.
class Lease {
 public:
  static std::expected<Lease, std::string> acquire() {
    std::string key = server_key();
    if (Http kept = pool().take(key)) return Lease(std::move(key), std::move(kept));
    auto fresh = connect();
    if (!fresh) return std::unexpected(fresh.error());
    return Lease(std::move(key), std::move(*fresh));
  }
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = default;
  ~Lease() {
    if (http_) pool().give(std::move(key_), std::move(http_));
  }

  http_t* get() const { return http_.get(); }

 private:
  Lease(std::string key, Http http) : key_(std::move(key)), http_(std::move(http)) {}
  std::string key_;
  Http http_;
};

// What tells one state of a queue from the next: a queue deleted and made again (as a raw queue,
// say) has another id and config time. printer-state-change-time is not part of it: it moves
// with every job the queue prints.
struct QueueStamp {
  int printer_id = 0;
  int config_time = 0;
  bool operator==(const QueueStamp&) const = default;
};

// What was last read about each queue, so that a job does not look its queue up again. Each
// use names the queue's stamp as cupsd gives it now; details read under another stamp are
// forgotten.
class QueueDetails {
 public:
  bool known(std::string_view queue, const QueueStamp& stamp) {
    const std::lock_guard lock(mutex_);
    return fresh(queue, stamp) != nullptr;
  }
  // Read within kQueueDetailsTtl, under whatever stamp.
  bool known_lately(std::string_view queue) {
    const std::lock_guard lock(mutex_);
    return fresh(queue, std::nullopt) != nullptr;
  }
  std::optional<MediaCaps> caps(std::string_view queue, const QueueStamp& stamp) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = fresh(queue, stamp);
    return entry ? entry->caps : std::nullopt;
  }
  // The stamp is the one the caller's job saw when it opened, if it asked for one.
  std::shared_ptr<const JobTarget> target(std::string_view queue,
                                          const std::optional<QueueStamp>& stamp) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = fresh(queue, stamp);
    if (!entry || !entry->target || Clock::now() - entry->target->read_at >= kQueueDetailsTtl) {
      return nullptr;
    }
    return entry->target;
  }
  void remember_target(std::string_view queue, const std::optional<QueueStamp>& stamp,
                       std::shared_ptr<const JobTarget> target) {
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[key(queue)];
    if (stamp && entry.stamp != *stamp) return;
    entry.target = std::move(target);
  }
  void remember(std::string_view queue, const QueueStamp& stamp,
                std::optional<MediaCaps> caps = std::nullopt) {
    const std::lock_guard lock(mutex_);
    Entry& entry = entries_[key(queue)];
    if (entry.stamp != stamp) entry = Entry{};
    // A lookup that only proves the queue exists keeps caps read within the same period.
    if (caps || Clock::now() - entry.read_at >= kQueueDetailsTtl) entry.caps = caps;
    entry.read_at = Clock::now();
    entry.stamp = stamp;
  }
  void forget(std::string_view queue) {
    const std::lock_guard lock(mutex_);
    entries_.erase(key(queue));
  }

 private:
  struct Entry {
    Clock::time_point read_at{};
    QueueStamp stamp;
    std::optional<MediaCaps> caps;
    std::shared_ptr<const JobTarget> target;  // its own reading time
  };
  static std::string key(std::string_view queue) {
    return fmt::format("{}\n{}", server_key(), queue);
  }
  const Entry* fresh(std::string_view queue, const std::optional<QueueStamp>& stamp) const {
    auto it = entries_.find(key(queue));
    if (it == entries_.end() || (stamp && it->second.stamp != *stamp) ||
        Clock::now() - it->second.read_at >= kQueueDetailsTtl) {
      return nullptr;
    }
    return &it->second;
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

QueueDetails& queue_details() {
  static QueueDetails instance;
  return instance;
}

// Refusals that go away by themselves once cupsd has printed some of what it holds: cupsd
// answers a full job list ("Too many active jobs.") and reached job or quota limits with
// client-error-not-possible, whose text is localised and so not looked at.
bool is_busy_or_full(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_POSSIBLE:
    case IPP_STATUS_ERROR_TEMPORARY:
    case IPP_STATUS_ERROR_BUSY:
    case IPP_STATUS_ERROR_TOO_MANY_JOBS:
    case IPP_STATUS_ERROR_TOO_MANY_DOCUMENTS:
      return true;
    default:
      return false;
  }
}

std::string no_such_queue_text() {
  return system_error_text(IPP_STATUS_ERROR_NOT_FOUND, "The printer or class does not exist.");
}

// libcups takes an empty name for the default destination, and a name reaches cupsd only up
// to a NUL: "Kasse\0x" would print on Kasse. No queue name holds a control character.
bool names_no_queue(std::string_view queue) {
  return queue.empty() || std::ranges::any_of(queue, [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7F;
         });
}

// The queue's stamp, in one small request; the error is the system error text (no such queue,
// cupsd gone), with unanswered set when cupsd did not answer within the deadline. It comes
// first, so it is also what finds a cupsd that has stopped answering.
std::expected<QueueStamp, std::string> queue_stamp(http_t* http, std::string_view queue,
                                                   bool& unanswered) {
  if (names_no_queue(queue)) return std::unexpected(no_such_queue_text());
  const CallDeadline deadline(http, call_timeout());
  static const char* const kAttributes[] = {"printer-id", "printer-config-change-time"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = fmt::format("ipp://localhost/printers/{}", queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t* response = cupsDoRequest(http, request, "/");
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    if (deadline.passed()) {
      unanswered = true;
      return std::unexpected(unreachable_text());
    }
    return std::unexpected(last_error_text());
  }
  QueueStamp stamp;
  if (ipp_attribute_t* id = ippFindAttribute(response, "printer-id", IPP_TAG_INTEGER)) {
    stamp.printer_id = ippGetInteger(id, 0);
  }
  if (ipp_attribute_t* time =
          ippFindAttribute(response, "printer-config-change-time", IPP_TAG_INTEGER)) {
    stamp.config_time = ippGetInteger(time, 0);
  }
  ippDelete(response);
  return stamp;
}

// The queue with its attributes, for a queue whose stamp cupsd has just given; unanswered is
// set when cupsd did not answer within the deadline. (When its request fails, cupsGetNamedDest
// asks again on the thread's own libcups connection, which no deadline reaches: the stamp's
// request before it is what finds a cupsd that does not answer.)
std::expected<Dest, std::string> named_dest(http_t* http, std::string_view queue,
                                            bool& unanswered) {
  if (names_no_queue(queue)) return std::unexpected(no_such_queue_text());
  const std::string name(queue);
  const LibcupsDeadline deadline(http, call_timeout());
  cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
  if (!dest && deadline.passed()) {
    unanswered = true;
    return std::unexpected(unreachable_text());
  }
  if (!dest) return std::unexpected(last_error_text());
  return Dest(dest);
}

std::optional<std::string> option(const cups_dest_t& dest, const char* name) {
  if (const char* value = cupsGetOption(name, dest.num_options, dest.options)) {
    return std::string(value);
  }
  return std::nullopt;
}

// A queue without a driver passes documents to the device as they are; cupsd names its model.
bool is_raw_queue(const cups_dest_t& dest) {
  const auto model = option(dest, "printer-make-and-model");
  return model && *model == kRawQueueModel;
}

int to_dpi(int value, ipp_res_t units) {
  return units == IPP_RES_PER_CM ? static_cast<int>(std::lround(value * 2.54)) : value;
}

// The queue's PPD as text; empty when the queue has none or it cannot be read.
std::string queue_ppd(http_t* http, const std::string& queue) {
  const int fd = ::memfd_create("quorvane-ppd", MFD_CLOEXEC);
  if (fd < 0) return {};
  const std::string resource = fmt::format("/printers/{}.ppd", queue);
  std::string ppd;
  if (cupsGetFd(http, resource.c_str(), fd) == HTTP_STATUS_OK && ::lseek(fd, 0, SEEK_SET) == 0) {
    char buf[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) ppd.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ppd;
}

// The value of a PPD main keyword line ("*Key: value"), quotes and blanks around it dropped.
std::string ppd_value(std::string_view ppd, std::string_view key) {
  const std::string line = fmt::format("\n*{}:", key);
  auto at = ppd.find(line);
  if (at == std::string_view::npos) return {};
  at += line.size();
  const auto end = ppd.find('\n', at);
  std::string_view value = ppd.substr(at, end == std::string_view::npos ? end : end - at);
  while (!value.empty() && (value.front() == ' ' || value.front() == '"')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\r')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

// "*DefaultResolution: 203dpi" or "300x600dpi" from the queue's PPD, for queues that do not
// give printer-resolution-default.
bool ppd_default_resolution(std::string_view ppd, MediaCaps& caps) {
  const std::string value = ppd_value(ppd, "DefaultResolution");
  int x = 0;
  int y = 0;
  const int n = std::sscanf(value.c_str(), "%dx%d", &x, &y);
  if (n < 1 || x <= 0) return false;
  caps.dpi_x = x;
  caps.dpi_y = n == 2 && y > 0 ? y : x;
  return true;
}

constexpr double kHundredthMmPerPoint = 2540.0 / 72.0;

// A size named by the queue's default: a PWG self-describing or standard name, a PPD name (also
// "Custom.80x297mm"), or a legacy IPP name.
pwg_media_t* media_named(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  if (pwg_media_t* pwg = pwgMediaForPWG(name)) return pwg;
  if (pwg_media_t* pwg = pwgMediaForPPD(name)) return pwg;
  return pwgMediaForLegacy(name);
}

bool take_media(pwg_media_t* pwg, MediaCaps& caps) {
  if (pwg == nullptr || pwg->width <= 0 || pwg->length <= 0) return false;
  caps.width = pwg->width;
  caps.length = pwg->length;
  caps.left = caps.right = caps.top = caps.bottom = 0;
  return true;
}

// The value of a PPD option line ("*Keyword option/Text: value"), quotes dropped.
std::string ppd_option_value(std::string_view ppd, std::string_view keyword,
                             std::string_view option) {
  const std::string start = fmt::format("\n*{} {}", keyword, option);
  for (auto at = ppd.find(start); at != std::string_view::npos; at = ppd.find(start, at + 1)) {
    const auto after = at + start.size();
    if (after >= ppd.size() || (ppd[after] != '/' && ppd[after] != ':')) continue;
    const auto colon = ppd.find(':', after);
    const auto end = ppd.find('\n', after);
    if (colon == std::string_view::npos || colon > end) return {};
    std::string value(ppd.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1));
    std::erase(value, '"');
    return value;
  }
  return {};
}

// The PPD's default page size, with its imageable area when the PPD gives one for that name.
bool ppd_default_media(std::string_view ppd, MediaCaps& caps) {
  const std::string name = ppd_value(ppd, "DefaultPageSize");
  if (!take_media(media_named(name.c_str()), caps)) return false;
  const std::string area = ppd_option_value(ppd, "ImageableArea", name);
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  if (std::sscanf(area.c_str(), "%lf %lf %lf %lf", &x0, &y0, &x1, &y1) != 4) return true;
  const auto hundredths = [](double pt) {
    return static_cast<std::int32_t>(std::lround(pt * kHundredthMmPerPoint));
  };
  const std::int32_t left = std::max(0, hundredths(x0));
  const std::int32_t bottom = std::max(0, hundredths(y0));
  const std::int32_t right = std::max(0, caps.width - hundredths(x1));
  const std::int32_t top = std::max(0, caps.length - hundredths(y1));
  if (left + right < caps.width && top + bottom < caps.length) {
    caps.left = left;
    caps.right = right;
    caps.top = top;
    caps.bottom = bottom;
  }
  return true;
}

int collection_int(ipp_t* collection, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
  return attr ? ippGetInteger(attr, 0) : 0;
}

bool read_media_col(ipp_attribute_t* media_col, MediaCaps& caps) {
  if (!media_col || ippGetValueTag(media_col) != IPP_TAG_BEGIN_COLLECTION) return false;
  ipp_t* col = ippGetCollection(media_col, 0);
  ipp_attribute_t* size_attr = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
  ipp_t* size = size_attr ? ippGetCollection(size_attr, 0) : nullptr;
  if (!size) return false;
  const int width = collection_int(size, "x-dimension");
  const int length = collection_int(size, "y-dimension");
  if (width <= 0 || length <= 0) return false;
  caps.width = width;
  caps.length = length;
  caps.left = std::max(0, collection_int(col, "media-left-margin"));
  caps.right = std::max(0, collection_int(col, "media-right-margin"));
  caps.top = std::max(0, collection_int(col, "media-top-margin"));
  caps.bottom = std::max(0, collection_int(col, "media-bottom-margin"));
  // Margins that leave no printable area are not believed.
  if (caps.left + caps.right >= width || caps.top + caps.bottom >= length) {
    caps.left = caps.right = caps.top = caps.bottom = 0;
  }
  return true;
}

}  // namespace

bool is_network_uri(std::string_view device_uri) {
  const auto colon = device_uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = core::ascii_lower(device_uri.substr(0, colon));
  for (std::string_view s : {"ipp", "ipps", "http", "https", "socket", "lpd", "smb", "dnssd"}) {
    if (scheme == s) return true;
  }
  return false;
}

std::uint64_t connections_opened() { return g_connections_opened.load(std::memory_order_relaxed); }

namespace {

// The order in which libcups and cupsd list queues: ASCII letters folded, other bytes compared
// as the signed chars they are there.
bool before_in_cups_order(const std::string& a, const std::string& b) {
  auto fold = [](char c) {
    return static_cast<int>(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// True when only cupsd can name the default: libcups looks at LPDEST, PRINTER (but "lp") and
// the lpoptions files first, and takes its paths from the environment only when not set-id.
bool default_is_the_servers() {
  if (std::getenv("LPDEST")) return false;
  if (const char* printer = std::getenv("PRINTER"); printer && std::strcmp(printer, "lp") != 0) {
    return false;
  }
  if (::geteuid() != ::getuid() || ::getegid() != ::getgid()) return false;
  const char* home = std::getenv("HOME");
  if (!home) return false;
  const char* root = std::getenv("CUPS_SERVERROOT");
  return !exists(fmt::format("{}/.cups/lpoptions", home)) &&
         !exists(fmt::format("{}/lpoptions", root ? root : "/etc/cups"));
}

std::optional<std::string> default_on(http_t* http) {
  if (default_is_the_servers()) {
    // cupsGetNamedDest would fetch all of the queue's attributes for its name alone.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ipp_t* response = cupsDoRequest(http, request, "/");
    std::optional<std::string> name;
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      const char* text =
          ippGetString(ippFindAttribute(response, "printer-name", IPP_TAG_NAME), 0, nullptr);
      if (text && *text) name = text;
    }
    ippDelete(response);
    return name;
  }
  const LibcupsDeadline deadline(http, kListingTimeout);
  cups_dest_t* dest = cupsGetNamedDest(http, nullptr, nullptr);
  if (!dest) return std::nullopt;
  const Dest owned(dest);
  if (!dest->name) return std::nullopt;
  return std::string(dest->name);
}

}  // namespace

Destinations list_destinations() {
  Destinations result;
  auto http = Lease::acquire();
  if (!http) {
    result.unreachable = http.error();
    return result;
  }
  CallDeadline deadline(http->get(), kListingTimeout);
  // Only what the listing reads: every queue with all of its attributes is hundreds of
  // kilobytes at a few hundred queues.
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri",
                                            "printer-type"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t* response = cupsDoRequest(http->get(), request, "/");
  if (deadline.passed()) {
    ippDelete(response);
    result.unreachable = unreachable_text();
    return result;
  }
  Destination current;
  auto close_printer = [&] {
    if (!current.name.empty()) result.list.push_back(std::move(current));
    current = Destination{};
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !name) {
      close_printer();
      continue;
    }
    const ipp_tag_t tag = ippGetValueTag(attr);
    const char* text = ippGetString(attr, 0, nullptr);
    if (std::strcmp(name, "printer-name") == 0 && tag == IPP_TAG_NAME && text) {
      current.name = text;
    } else if (std::strcmp(name, "printer-make-and-model") == 0 && text) {
      current.make_and_model = text;
    } else if (std::strcmp(name, "device-uri") == 0 && text) {
      current.device_uri = text;
    } else if (std::strcmp(name, "printer-type") == 0 &&
               (tag == IPP_TAG_ENUM || tag == IPP_TAG_INTEGER)) {
      current.printer_type = static_cast<std::uint32_t>(ippGetInteger(attr, 0));
    }
  }
  close_printer();
  ippDelete(response);
  std::stable_sort(result.list.begin(), result.list.end(),
                   [](const Destination& a, const Destination& b) {
                     return before_in_cups_order(a.name, b.name);
                   });
  if (!result.list.empty()) result.default_name = default_on(http->get());
  return result;
}

std::optional<std::string> default_destination() {
  auto http = Lease::acquire();
  if (!http) return std::nullopt;
  CallDeadline deadline(http->get(), kListingTimeout);
  return default_on(http->get());
}

std::expected<MediaCaps, QueueError> queue_caps(std::string_view queue) {
  // Asked for every document: with cupsd gone there is no driver, whatever was read before.
  auto http = Lease::acquire();
  if (!http) return std::unexpected(QueueError{QueueError::Kind::Unreachable, http.error()});
  bool unanswered = false;
  const auto stamp = queue_stamp(http->get(), queue, unanswered);
  const auto failed = [&unanswered](std::string text) {
    return std::unexpected(QueueError{
        unanswered ? QueueError::Kind::Unreachable : QueueError::Kind::NotFound, std::move(text)});
  };
  if (!stamp) return failed(stamp.error());
  if (auto known = queue_details().caps(queue, *stamp)) return *known;
  auto dest = named_dest(http->get(), queue, unanswered);
  if (!dest) return failed(dest.error());
  const LibcupsDeadline deadline(http->get(), call_timeout());
  if (is_raw_queue(**dest)) return std::unexpected(QueueError{QueueError::Kind::Raw, {}});

  MediaCaps caps;
  if (auto type = option(**dest, "printer-type")) {
    caps.color = (std::strtoul(type->c_str(), nullptr, 10) & CUPS_PRINTER_COLOR) != 0;
  }
  bool have_resolution = false;
  bool have_media = false;
  if (cups_dinfo_t* info = cupsCopyDestInfo(http->get(), dest->get())) {
    ipp_attribute_t* res =
        cupsFindDestDefault(http->get(), dest->get(), info, "printer-resolution");
    if (res && ippGetValueTag(res) == IPP_TAG_RESOLUTION) {
      int y = 0;
      ipp_res_t units = IPP_RES_PER_INCH;
      const int x = ippGetResolution(res, 0, &y, &units);
      if (x > 0 && y > 0) {
        caps.dpi_x = to_dpi(x, units);
        caps.dpi_y = to_dpi(y, units);
        have_resolution = true;
      }
    }
    // media-col-default carries size and margins; cupsGetDestMediaDefault would look for
    // Letter and A4 by name first and fall back to the first size the queue lists.
    have_media =
        read_media_col(cupsFindDestDefault(http->get(), dest->get(), info, "media-col"), caps);
    if (!have_media) {
      ipp_attribute_t* media = cupsFindDestDefault(http->get(), dest->get(), info, "media");
      have_media = take_media(media_named(media ? ippGetString(media, 0, nullptr) : nullptr), caps);
    }
    cupsFreeDestInfo(info);
  }
  // A custom or roll size as the PPD's default is "unknown" to IPP: the PPD still names it.
  if (!have_resolution || !have_media) {
    const std::string ppd = queue_ppd(http->get(), std::string(queue));
    if (!have_resolution) ppd_default_resolution(ppd, caps);
    if (!have_media) ppd_default_media(ppd, caps);
  }
  // What a silent cupsd left unread is no reading of the queue.
  if (deadline.passed()) {
    return std::unexpected(QueueError{QueueError::Kind::Unreachable, unreachable_text()});
  }
  queue_details().remember(queue, *stamp, caps);
  return caps;
}

namespace {

// The queue's target as last read under this stamp, or read now (from dest when it was looked
// up already); null when it cannot be read, with unanswered set when cupsd did not answer.
std::shared_ptr<const JobTarget> job_target(http_t* http, const std::string& queue,
                                            const std::optional<QueueStamp>& stamp, Dest& dest,
                                            bool& unanswered) {
  if (auto known = queue_details().target(queue, stamp)) return known;
  if (!dest) {
    auto looked_up = named_dest(http, queue, unanswered);
    if (!looked_up) return nullptr;
    dest = std::move(*looked_up);
  }
  const LibcupsDeadline deadline(http, call_timeout());
  DestInfo info(cupsCopyDestInfo(http, dest.get()));
  if (!info) {
    unanswered = deadline.passed();
    return nullptr;
  }
  auto read =
      std::make_shared<const JobTarget>(JobTarget{std::move(dest), std::move(info), Clock::now()});
  queue_details().remember_target(queue, stamp, read);
  return read;
}

thread_local std::shared_ptr<SubmittedJobs> t_noted;

std::optional<std::string> text_attr(ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  if (!text || *text == '\0') return std::nullopt;
  return std::string(text);
}

int enum_attr(ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ENUM);
  return attr ? ippGetInteger(attr, 0) : 0;
}

// The keywords that say something, joined; cupsd adds the stop-point one to every job.
std::string reasons_of(ipp_t* response, const char* name) {
  std::string joined;
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_KEYWORD);
  for (int i = 0; attr && i < ippGetCount(attr); ++i) {
    const char* reason = ippGetString(attr, i, nullptr);
    if (!reason || std::strcmp(reason, "none") == 0 ||
        std::strcmp(reason, "processing-to-stop-point") == 0) {
      continue;
    }
    if (!joined.empty()) joined += ", ";
    joined += reason;
  }
  return joined;
}

ipp_t* job_request(ipp_op_t op, const SubmittedJob& job) {
  ipp_t* request = ippNewRequest(op);
  const std::string uri = fmt::format("ipp://localhost/jobs/{}", job.id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

struct QueueState {
  bool stopped = false;
  std::optional<std::string> message;
  std::string reasons;
};

std::optional<QueueState> queue_state(http_t* http, const std::string& queue) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = fmt::format("ipp://localhost/printers/{}", queue);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char* const kAttributes[] = {"printer-state", "printer-state-message",
                                            "printer-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(http, request, "/");
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return std::nullopt;
  }
  QueueState state{enum_attr(response, "printer-state") == IPP_PSTATE_STOPPED,
                   text_attr(response, "printer-state-message"),
                   reasons_of(response, "printer-state-reasons")};
  ippDelete(response);
  return state;
}

std::string verdict_text(const SubmittedJob& job, std::string_view what,
                         const std::optional<std::string>& message, const std::string& reasons) {
  std::string text = fmt::format("{}: Druckauftrag {} {}", job.queue, job.id, what);
  if (message) text += fmt::format(": {}", *message);
  if (!reasons.empty()) text += fmt::format(" ({})", reasons);
  return text;
}

}  // namespace

std::uint32_t max_copies(std::string_view queue) {
  auto http = Lease::acquire();
  if (!http) return kDefaultMaxCopies;
  bool unanswered = false;
  const auto stamp = queue_stamp(http->get(), queue, unanswered);
  if (!stamp) return kDefaultMaxCopies;
  Dest dest;
  const auto target = job_target(http->get(), std::string(queue), *stamp, dest, unanswered);
  if (!target) return kDefaultMaxCopies;
  ipp_attribute_t* copies =
      cupsFindDestSupported(http->get(), target->dest.get(), target->info.get(), "copies");
  if (!copies || ippGetValueTag(copies) != IPP_TAG_RANGE) return kDefaultMaxCopies;
  int upper = 0;
  ippGetRange(copies, 0, &upper);
  return upper > 0 ? static_cast<std::uint32_t>(upper) : kDefaultMaxCopies;
}

void SubmittedJobs::created(std::string queue, int id) {
  const std::lock_guard lock(mutex_);
  jobs_.push_back(SubmittedJob{std::move(queue), id, false});
}

void SubmittedJobs::sent(int id) {
  const std::lock_guard lock(mutex_);
  for (auto& job : jobs_) {
    if (job.id == id) job.sent = true;
  }
}

std::vector<SubmittedJob> SubmittedJobs::list() const {
  const std::lock_guard lock(mutex_);
  return jobs_;
}

SubmissionScope::SubmissionScope(std::shared_ptr<SubmittedJobs> into)
    : previous_(std::exchange(t_noted, std::move(into))) {}

SubmissionScope::~SubmissionScope() { t_noted = std::move(previous_); }

std::expected<JobVerdict, std::string> job_verdict(const SubmittedJob& job) {
  auto http = Lease::acquire();
  if (!http) return std::unexpected(http.error());
  const CallDeadline deadline(http->get(), call_timeout());
  ipp_t* request = job_request(IPP_OP_GET_JOB_ATTRIBUTES, job);
  static const char* const kAttributes[] = {"job-state", "job-state-reasons",
                                            "job-printer-state-message"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(http->get(), request, "/");
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    // Purged from cupsd's history: it took the job, and it has nothing against it.
    ippDelete(response);
    return JobVerdict{JobVerdict::State::Completed, {}};
  }
  if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return std::unexpected(broken_request_text(last_error_text()));
  }
  const int state = enum_attr(response, "job-state");
  const std::string reasons = reasons_of(response, "job-state-reasons");
  const auto message = text_attr(response, "job-printer-state-message");
  ippDelete(response);
  switch (state) {
    case IPP_JSTATE_COMPLETED:
      return JobVerdict{JobVerdict::State::Completed, {}};
    case IPP_JSTATE_ABORTED:
      return JobVerdict{JobVerdict::State::Failed,
                        verdict_text(job, "abgebrochen", message, reasons)};
    case IPP_JSTATE_CANCELED:
      return JobVerdict{JobVerdict::State::Failed,
                        verdict_text(job, "storniert", message, reasons)};
    case IPP_JSTATE_STOPPED: {
      // A failed filter or device stops the job for good; the queue may say more than the job.
      auto words = message;
      if (!words) {
        if (auto queue = queue_state(http->get(), job.queue)) words = std::move(queue->message);
      }
      return JobVerdict{JobVerdict::State::Failed, verdict_text(job, "angehalten", words, reasons)};
    }
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD: {
      // A job waits on a stopped queue until somebody starts it again, if ever.
      const auto queue = queue_state(http->get(), job.queue);
      if (queue && queue->stopped) {
        return JobVerdict{
            JobVerdict::State::Failed,
            verdict_text(job, "wartet auf angehaltenen Drucker", queue->message, queue->reasons)};
      }
      return JobVerdict{};
    }
    default:
      return JobVerdict{};
  }
}

void cancel_job(const SubmittedJob& job) {
  auto http = Lease::acquire();
  if (!http) return;
  const CallDeadline deadline(http->get(), call_timeout());
  ippDelete(cupsDoRequest(http->get(), job_request(IPP_OP_CANCEL_JOB, job), "/jobs/"));
}

struct CupsJob::Connection {
  Lease lease;
  // The queue as open() looked it up, for the reading of its target.
  Dest dest;
  // The queue's stamp when open() asked.
  std::optional<QueueStamp> stamp;

  std::shared_ptr<const JobTarget> target(const std::string& queue, bool& unanswered) {
    return job_target(lease.get(), queue, stamp, dest, unanswered);
  }
};

CupsJob::CupsJob(std::string queue, std::unique_ptr<Connection> connection)
    : queue_(std::move(queue)), connection_(std::move(connection)) {}

CupsJob::~CupsJob() {
  if (job_id_ > 0 && !finished_) cancel();
}

std::expected<std::unique_ptr<CupsJob>, std::string> CupsJob::open(std::string_view queue) {
  if (names_no_queue(queue)) return std::unexpected(no_such_queue_text());
  auto http = Lease::acquire();
  if (!http) return std::unexpected(http.error());
  // A queue read lately is not asked again: a job into it takes the bytes as they are, whatever
  // became of the queue, and create() finds out when it is gone. What is drawn for a queue
  // asks queue_caps first, which looks at the queue's stamp every time.
  Dest looked_up;
  std::optional<QueueStamp> stamp;
  if (!queue_details().known_lately(queue)) {
    bool unanswered = false;
    auto read = queue_stamp(http->get(), queue, unanswered);
    // A request on a connection that was cut would have libcups connect anew.
    if (!read && unanswered) return std::unexpected(read.error());
    stamp = read.value_or(QueueStamp{});
    auto dest = named_dest(http->get(), queue, unanswered);
    if (!dest) return std::unexpected(dest.error());
    queue_details().remember(queue, *stamp);
    looked_up = std::move(*dest);
  }
  auto connection =
      std::make_unique<Connection>(Connection{std::move(*http), std::move(looked_up), stamp});
  return std::unique_ptr<CupsJob>(new CupsJob(std::string(queue), std::move(connection)));
}

std::expected<void, std::string> CupsJob::unanswered() {
  cut_ = true;
  t_attempt.unanswered = true;
  return std::unexpected(unreachable_text());
}

std::expected<void, std::string> CupsJob::create(std::string_view title) {
  const std::string t(title);
  refused_busy_ = false;
  queue_gone_ = false;
  if (cut_) return unanswered();
  http_t* http = connection_->lease.get();
  int id = 0;
  bool busy = false;
  bool silent = false;
  const auto target = connection_->target(queue_, silent);
  if (silent) return unanswered();
  if (target) {
    const CallDeadline deadline(http, call_timeout());
    const ipp_status_t created =
        cupsCreateDestJob(http, target->dest.get(), target->info.get(), &id, t.c_str(), 0, nullptr);
    if (created >= IPP_STATUS_REDIRECTION_OTHER_SITE) id = 0;
    // A request on a connection that was cut would have libcups connect anew.
    if (id <= 0 && deadline.passed()) return unanswered();
    busy = id <= 0 && is_busy_or_full(cupsLastError());
    // The queue may have changed since it was read.
    if (id <= 0 && !busy) queue_details().forget(queue_);
    if (id <= 0 && cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
      queue_gone_ = true;
      return std::unexpected(no_such_queue_text());
    }
  } else if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    // Its lookup found the queue gone since open().
    queue_details().forget(queue_);
    queue_gone_ = true;
    return std::unexpected(no_such_queue_text());
  }
  if (id <= 0 && !busy) {
    // As cupsCreateJob does it: it reads the queue anew and says why it refuses in its words.
    const LibcupsDeadline deadline(http, call_timeout());
    id = cupsCreateJob(http, queue_.c_str(), t.c_str(), 0, nullptr);
    if (id <= 0 && deadline.passed()) return unanswered();
  }
  if (id > 0) {
    job_id_ = id;
    noted_ = t_noted;
    if (noted_) noted_->created(queue_, id);
    return {};
  }
  const ipp_status_t status = cupsLastError();
  refused_busy_ = is_busy_or_full(status);
  // Whatever else made it refuse, the next job looks the queue up again.
  if (!refused_busy_) queue_details().forget(queue_);
  std::string text = last_error_text();
  if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
    if (auto reason = rejection_reason(connection_->lease.get(), queue_)) {
      text += fmt::format("; Grund: {}", *reason);
    }
  }
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> CupsJob::start_document(std::string_view doc_name,
                                                         std::string_view format) {
  if (cut_) return unanswered();
  const std::string name(doc_name);
  const std::string fmt_text(format);
  const CallDeadline deadline(connection_->lease.get(), call_timeout());
  const http_status_t status = cupsStartDocument(connection_->lease.get(), queue_.c_str(), job_id_,
                                                 name.c_str(), fmt_text.c_str(), 1);
  if (status != HTTP_STATUS_CONTINUE) {
    if (deadline.passed()) return unanswered();
    return std::unexpected(broken_request_text(http_error_text(status)));
  }
  document_started_ = true;
  return {};
}

std::expected<void, std::string> CupsJob::write(std::span<const std::uint8_t> data,
                                                std::uint64_t& written) {
  if (cut_) return unanswered();
  // cupsd takes a block within the deadline, however large the document.
  CallDeadline deadline(connection_->lease.get(), call_timeout());
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kWriteChunk);
    deadline.extend();
    const http_status_t status = cupsWriteRequestData(
        connection_->lease.get(), reinterpret_cast<const char*>(data.data()), n);
    if (status != HTTP_STATUS_CONTINUE) {
      if (deadline.passed()) return unanswered();
      return std::unexpected(broken_request_text(http_error_text(status)));
    }
    written += n;
    data = data.subspan(n);
  }
  return {};
}

std::expected<void, std::string> CupsJob::finish() {
  if (!document_started_)
    return std::unexpected(
        system_error_text(IPP_STATUS_ERROR_BAD_REQUEST, "No document was started."));
  if (cut_) return unanswered();
  // From here on cupsd may have the whole document, whatever it answers or fails to: the job is
  // not to be sent again, so its answer is waited for longer than for other calls.
  t_attempt.reached = true;
  const CallDeadline deadline(
      connection_->lease.get(),
      std::chrono::milliseconds(g_document_answer_timeout_ms.load(std::memory_order_relaxed)));
  const ipp_status_t status = cupsFinishDocument(connection_->lease.get(), queue_.c_str());
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    if (deadline.passed()) return unanswered();
    return std::unexpected(broken_request_text(last_error_text()));
  }
  finished_ = true;
  if (noted_) noted_->sent(job_id_);
  return {};
}

void CupsJob::cancel() {
  if (job_id_ <= 0) return;
  // Cleaning up tells nothing about the attempt.
  const Attempt kept = t_attempt;
  // A connection in the middle of a request cannot carry another one.
  auto http = Lease::acquire();
  if (http) {
    const CallDeadline deadline(http->get(), call_timeout());
    cupsCancelJob2(http->get(), queue_.c_str(), job_id_, 0);
  }
  finished_ = true;
  t_attempt = kept;
}

void begin_attempt() { t_attempt = Attempt{}; }

Attempt attempt() { return t_attempt; }

void set_call_timeouts(CallTimeouts timeouts) {
  g_call_timeout_ms.store(timeouts.call.count(), std::memory_order_relaxed);
  g_document_answer_timeout_ms.store(timeouts.document_answer.count(), std::memory_order_relaxed);
}

}  // namespace quorvane::platform::cups
