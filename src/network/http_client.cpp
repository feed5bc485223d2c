#include "network/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

namespace quorvane::network {

using HttpResult = std::expected<HttpResponse, HttpError>;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

struct HttpClient::State {
  HttpClientOptions options;
  HttpClientExtras extras;
  std::vector<X509Ptr> trust_anchors;
  CURLSH* share = nullptr;
  ~State();
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::expected<std::vector<X509Ptr>, std::string> read_trust_anchors(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert);
  }
  ERR_clear_error();  // the read that ends the loop leaves "no start line" behind
  if (certs.empty()) return std::unexpected(std::string("trust anchor holds no PEM certificate"));
  return certs;
}

// Bytes that a header line cannot carry: CTL except horizontal tab.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::optional<std::string> check_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return "out of memory";
  std::optional<std::string> error;
  // No scheme guessing: a URL without "http://" or "https://" is not one we send to.
  const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    error = fmt::format("invalid URL: {}", curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
        (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
      error = std::string("invalid URL: unsupported scheme");
    }
    curl_free(scheme);
  }
  curl_url_cleanup(handle);
  return error;
}

// The awaiting operation's handler, type-erased so that the engine can hold it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(HttpResult result) = 0;
  virtual void abort() = 0;
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<HttpClient::State> client;
  HttpRequest request;
  std::unique_ptr<Completion> completion;
  // Set by the awaiting side's cancellation, which may come before the engine has started it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse head;  // status, reason and headers of the reply being received
  std::string body;
  bool headers_done = false;
  char error_text[CURL_ERROR_SIZE] = {};

  // The limits the engine keeps itself (curl's total limit cannot end at the reply's start):
  // until the reply begins `answer_limit` from the start, then `stall_limit` from the last byte.
  std::chrono::milliseconds answer_limit{0};
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point started;
  Clock::time_point first_arrival;
  Clock::time_point last_arrival;
  bool answered = false;  // some of the reply has arrived
  std::uint64_t received = 0;
  std::uint64_t body_received = 0;
  // Why the engine ended the transfer on one of the request's own bounds; it stands for
  // curl's description.
  std::string bound_error;

  std::optional<Clock::time_point> stall_deadline() const {
    if (stall_limit.count() <= 0) return std::nullopt;
    if (answered) return last_arrival + stall_limit;
    if (answer_limit.count() <= 0) return std::nullopt;
    return started + answer_limit;
  }
  std::optional<Clock::time_point> reply_deadline() const {
    if (!answered || request.reply_time_limit.count() <= 0) return std::nullopt;
    return first_arrival + request.reply_time_limit;
  }
  std::optional<Clock::time_point> deadline() const {
    const auto stall = stall_deadline();
    const auto reply = reply_deadline();
    if (stall && reply) return std::min(*stall, *reply);
    return stall ? stall : reply;
  }
  void arrived(std::size_t bytes) {
    const auto now = Clock::now();
    if (!answered) {
      answered = true;
      first_arrival = now;
      if (request.on_reply_begun) request.on_reply_begun();
    }
    last_arrival = now;
    received += bytes;
  }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

struct AddTransfer {
  std::unique_ptr<Transfer> transfer;
};
struct CancelTransfer {
  std::uint64_t id;
};
struct FreeShare {
  CURLSH* share;
};
using Command = std::variant<AddTransfer, CancelTransfer, FreeShare>;

// The one thread that owns the multi handle and every easy handle and share in it; the other
// threads only queue commands and wake it.
class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: transfers may still be running when static destructors run.
    static Engine* engine = new Engine();
    return *engine;
  }

  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }
  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }
  bool on_engine_thread() const { return std::this_thread::get_id() == thread_id_; }
  void free_share(CURLSH* share) {
    if (on_engine_thread()) {
      cleanup_share(share);
    } else {
      submit(FreeShare{share});
    }
  }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    std::thread thread([this] { run(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void run() {
    std::vector<Command> commands;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        commands.swap(queue_);
      }
      for (auto& command : commands) {
        if (auto* add = std::get_if<AddTransfer>(&command)) {
          start(std::move(add->transfer));
        } else if (auto* cancel = std::get_if<CancelTransfer>(&command)) {
          abort(cancel->id);
        } else {
          cleanup_share(std::get<FreeShare>(command).share);
        }
      }
      commands.clear();

      drive();
      const int wait_ms = end_overdue();
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Lets curl move every transfer on and finishes those that are done.
  void drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      finish(transfer->id, message->data.result);
    }
  }

  // Ends the transfers whose own limit has passed, as curl's limit would; returns how long the
  // engine may sleep before the next one passes. curl's own timers and sockets wake it
  // sooner; an idle engine sleeps until it is given work.
  int end_overdue() {
    const auto now = Clock::now();
    auto next = now + kIdleSleep;
    std::vector<std::uint64_t> overdue;
    for (const auto& [id, transfer] : active_) {
      const auto deadline = transfer->deadline();
      if (!deadline) continue;
      if (*deadline <= now) {
        overdue.push_back(id);
      } else {
        next = std::min(next, *deadline);
      }
    }
    for (const std::uint64_t id : overdue) {
      Transfer& transfer = *active_.at(id);
      if (const auto reply = transfer.reply_deadline(); reply && *reply <= now) {
        transfer.bound_error =
            fmt::format("reply not complete {} ms after it began, {} bytes received: dropped",
                        transfer.request.reply_time_limit.count(), transfer.received);
      } else {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.started);
        std::snprintf(transfer.error_text, sizeof transfer.error_text,
                      "Operation timed out after %lld milliseconds with %llu bytes received",
                      static_cast<long long>(elapsed.count()),
                      static_cast<unsigned long long>(transfer.received));
      }
      finish(id, CURLE_OPERATION_TIMEDOUT);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->arrived(length);
    transfer->body_received += length;
    if (const std::uint64_t limit = transfer->request.max_body_bytes;
        limit > 0 && transfer->body_received > limit) {
      transfer->bound_error = fmt::format("reply larger than {} bytes: dropped", limit);
      return 0;  // curl ends the transfer with a write error
    }
    if (transfer->request.body_sink) {
      // Any other count than `length` makes curl end the transfer with a write error.
      return transfer->request.body_sink(transfer->head, std::string_view(data, length)) ? length
                                                                                         : 0;
    }
    transfer->body.append(data, length);
    return length;
  }

  // Keeps the status line and headers of the reply being received (an interim 1xx reply is
  // replaced by the next), and marks the end of the final reply's headers, so that a failure
  // after it is a body failure.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    transfer->arrived(0);
    HttpResponse& head = transfer->head;
    if (line.starts_with("HTTP/")) {
      transfer->headers_done = false;
      head.headers.clear();
      head.reason.clear();
      // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
      const std::size_t code_start = line.find(' ');
      const std::size_t reason_start =
          code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
      if (reason_start != std::string_view::npos) {
        head.reason = std::string(trim_blanks(line.substr(reason_start + 1)));
      }
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      head.status = static_cast<std::uint16_t>(status);
      if (status >= 200) transfer->headers_done = true;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (head.headers.empty()) return size * count;
      auto& value = head.headers.back().second;
      value += ' ';
      value += trim_blanks(line);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  // Adds the client's extra trust anchors to the store of this one connection.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    const auto* state = static_cast<const HttpClient::State*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    for (const auto& cert : state->trust_anchors) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();  // the same anchor twice is harmless
      }
    }
    return CURLE_OK;
  }

  void start(std::unique_ptr<Transfer> transfer) {
    if (transfer->cancelled->load()) {
      transfer->completion->abort();
      return;
    }
    const HttpClientOptions& options = transfer->client->options;
    const HttpRequest& request = transfer->request;
    CURL* easy = take_easy(transfer->client->share);
    if (!easy) {
      transfer->completion->complete(std::unexpected(std::string("out of memory")));
      return;
    }
    transfer->easy = easy;

    curl_slist* headers = nullptr;
    auto add_header = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    };
    const bool own_accept = std::ranges::any_of(request.headers, [](const auto& header) {
      return same_header_name(header.first, "Accept");
    });
    if (!own_accept) add_header("Accept: */*");
    for (const auto& [name, value] : request.headers) {
      // curl drops a header whose value is empty or blank; "Name;" sends it with an empty value.
      if (value.find_first_not_of(" \t") == std::string::npos) {
        add_header(name + ";");
      } else {
        add_header(name + ": " + value);
      }
    }
    if (request.method == HttpMethod::Post) {
      // "Name:" removes a header curl would add on its own.
      add_header(request.body ? "Content-Type: " + request.content_type : "Content-Type:");
    }
    add_header("Expect:");
    transfer->headers = headers;

    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_SHARE, transfer->client->share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (options.reply_stall_timeout.count() > 0) {
      transfer->answer_limit = options.total_timeout;
      transfer->stall_limit = options.reply_stall_timeout;
      transfer->started = Clock::now();
    } else {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    const HttpClientExtras& extras = transfer->client->extras;
    if (extras.stall_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(extras.stall_timeout.count()));
    }
    if (!transfer->client->trust_anchors.empty()) {
      // A cached store would be shared with every other client of the engine; this client's
      // anchors go into a store of its own connection only.
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_context);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer->client.get());
    }
    if (request.method == HttpMethod::Post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      transfer->completion->complete(std::unexpected(std::string(curl_multi_strerror(rc))));
      return;
    }
    const std::uint64_t id = transfer->id;
    active_.emplace(id, std::move(transfer));
  }

  void finish(std::uint64_t id, CURLcode code) {
    auto node = active_.extract(id);
    if (node.empty()) return;
    Transfer& transfer = *node.mapped();
    curl_multi_remove_handle(multi_, transfer.easy);
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    give_back_easy(transfer);
    HttpResult result;
    if (code == CURLE_OK || transfer.headers_done) {
      HttpResponse response = std::move(transfer.head);
      response.status = static_cast<std::uint16_t>(status);
      response.body = std::move(transfer.body);
      if (code != CURLE_OK) response.body_error = describe(transfer, code);
      result = std::move(response);
    } else {
      result = std::unexpected(HttpError(describe(transfer, code), is_transient(code)));
    }
    transfer.completion->complete(std::move(result));
  }

  void abort(std::uint64_t id) {
    if (auto it = active_.find(id);
        it != active_.end() && it->second->request.keep_arriving_reply) {
      drive();  // what already waits at the socket counts as arrived
      it = active_.find(id);
      if (it == active_.end() || it->second->answered) return;
    }
    auto node = active_.extract(id);
    if (node.empty()) return;  // already finished; its completion is on its way
    curl_multi_remove_handle(multi_, node.mapped()->easy);
    give_back_easy(*node.mapped());
    node.mapped()->completion->abort();
  }

  static bool is_transient(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return true;
      default:
        return false;
    }
  }

  static std::string describe(const Transfer& transfer, CURLcode code) {
    if (!transfer.bound_error.empty()) return transfer.bound_error;
    if (transfer.error_text[0] != '\0') {
      return fmt::format("{} ({})", curl_easy_strerror(code), transfer.error_text);
    }
    return curl_easy_strerror(code);
  }

  // A finished transfer's handle serves the next request of its client: setting one up anew
  // costs more than a short request on a kept connection.
  CURL* take_easy(CURLSH* share) {
    auto it = spare_easy_.find(share);
    if (it == spare_easy_.end() || it->second.empty()) return curl_easy_init();
    CURL* easy = it->second.back();
    it->second.pop_back();
    return easy;
  }
  void give_back_easy(Transfer& transfer) {
    auto& spares = spare_easy_[transfer.client->share];
    if (spares.size() < kSpareEasyPerClient) {
      // Its options point into the transfer, which goes now.
      curl_easy_reset(transfer.easy);
      spares.push_back(transfer.easy);
      transfer.easy = nullptr;
    }
  }
  void cleanup_share(CURLSH* share) {
    if (auto it = spare_easy_.find(share); it != spare_easy_.end()) {
      for (CURL* easy : it->second) curl_easy_cleanup(easy);
      spare_easy_.erase(it);
    }
    curl_share_cleanup(share);
  }

  static constexpr std::size_t kSpareEasyPerClient = 4;
  static constexpr std::chrono::hours kIdleSleep{1};
  CURLM* multi_ = nullptr;
  std::unordered_map<CURLSH*, std::vector<CURL*>> spare_easy_;
  std::thread::id thread_id_;
  std::mutex mutex_;
  std::vector<Command> queue_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::atomic<std::uint64_t> next_id_{0};
};

using Signature = void(boost::system::error_code, HttpResult);

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(HttpResult result) override { deliver({}, std::move(result)); }
  void abort() override {
    deliver(asio::error::operation_aborted, std::unexpected(std::string("request cancelled")));
  }

 private:
  void deliver(boost::system::error_code ec, HttpResult result) {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec,
                          result = std::move(result)]() mutable {
      // The slot belongs to the awaiting coroutine; clear it on the coroutine's side.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(result));
    });
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace

HttpClient::State::~State() {
  if (share) Engine::instance().free_share(share);
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options, HttpClientExtras extras) {
  Engine::instance();  // curl_global_init before the first share
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  if (extras.extra_trust_anchor_pem) {
    auto anchors = read_trust_anchors(*extras.extra_trust_anchor_pem);
    if (!anchors) return std::unexpected(std::move(anchors.error()));
    state->trust_anchors = std::move(*anchors);
  }
  state->extras = std::move(extras);
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(std::string("cannot create the connection cache"));
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode rc = curl_share_setopt(state->share, CURLSHOPT_SHARE, data);
        rc != CURLSHE_OK) {
      return std::unexpected(std::string(curl_share_strerror(rc)));
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

HttpClient::~HttpClient() = default;

async::Task<HttpResult> HttpClient::send(HttpRequest request) {
  std::shared_ptr<State> state = state_;
  for (const auto& [name, value] : request.headers) {
    if (!header_name_ok(name)) co_return std::unexpected(std::string("invalid HTTP header name"));
    if (!header_value_ok(value))
      co_return std::unexpected(std::string("invalid HTTP header value"));
  }
  if (!header_value_ok(request.content_type)) {
    co_return std::unexpected(std::string("invalid HTTP header value"));
  }
  if (auto error = check_url(request.url)) co_return std::unexpected(std::move(*error));

  Engine& engine = Engine::instance();
  auto transfer = std::make_unique<Transfer>();
  transfer->id = engine.next_id();
  transfer->client = std::move(state);
  transfer->request = std::move(request);

  // Only a raw pointer goes into the initiation: g++ 12 may destroy the temporaries of a
  // co_await expression twice, which an owning capture would not survive.
  Transfer* raw = transfer.release();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [&engine, raw](auto handler) {
        using Handler = decltype(handler);
        std::unique_ptr<Transfer> owned(raw);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&engine, id = owned->id,
                       cancelled = owned->cancelled](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            cancelled->store(true);
            engine.submit(CancelTransfer{id});
          });
        }
        owned->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
        engine.submit(AddTransfer{std::move(owned)});
      },
      asio::use_awaitable);
}

}  // namespace quorvane::network
