#include "network/http_client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

namespace quorvane::net {

using HttpResult = std::expected<HttpResponse, std::string>;

struct HttpClient::State {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  ~State();
};

namespace {

namespace asio = boost::asio;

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

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<HttpClient::State> client;
  HttpRequest request;
  std::unique_ptr<Completion> completion;
  // Set by the awaiting side's cancellation, which may come before the engine has started it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool headers_done = false;
  char error_text[CURL_ERROR_SIZE] = {};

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
      curl_share_cleanup(share);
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
          curl_share_cleanup(std::get<FreeShare>(command).share);
        }
      }
      commands.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(transfer->id, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
  }

  // Marks the end of the final reply's headers, so that a failure after it is a body failure.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      transfer->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) transfer->headers_done = true;
    }
    return size * count;
  }

  void start(std::unique_ptr<Transfer> transfer) {
    if (transfer->cancelled->load()) {
      transfer->completion->abort();
      return;
    }
    const HttpClientOptions& options = transfer->client->options;
    const HttpRequest& request = transfer->request;
    CURL* easy = curl_easy_init();
    if (!easy) {
      transfer->completion->complete(std::unexpected(std::string("out of memory")));
      return;
    }
    transfer->easy = easy;

    curl_slist* headers = nullptr;
    auto add_header = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    };
    add_header("Accept: */*");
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
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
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
    HttpResult result;
    if (code == CURLE_OK || transfer.headers_done) {
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      response.body = std::move(transfer.body);
      if (code != CURLE_OK) response.body_error = describe(transfer, code);
      result = std::move(response);
    } else {
      result = std::unexpected(describe(transfer, code));
    }
    transfer.completion->complete(std::move(result));
  }

  void abort(std::uint64_t id) {
    auto node = active_.extract(id);
    if (node.empty()) return;  // already finished; its completion is on its way
    curl_multi_remove_handle(multi_, node.mapped()->easy);
    node.mapped()->completion->abort();
  }

  static std::string describe(const Transfer& transfer, CURLcode code) {
    if (transfer.error_text[0] != '\0') {
      return fmt::format("{} ({})", curl_easy_strerror(code), transfer.error_text);
    }
    return curl_easy_strerror(code);
  }

  CURLM* multi_ = nullptr;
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
    HttpClientOptions options) {
  Engine::instance();  // curl_global_init before the first share
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->share = curl_share_init();
  if (!state->share) return std::unexpected(std::string("cannot create the connection cache"));
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS,
                              CURL_LOCK_DATA_SSL_SESSION}) {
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
    if (!header_value_ok(value)) co_return std::unexpected(std::string("invalid HTTP header value"));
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
          slot.assign([&engine, id = owned->id, cancelled = owned->cancelled](
                          asio::cancellation_type type) {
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

}  // namespace quorvane::net
