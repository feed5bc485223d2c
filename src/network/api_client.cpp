#include "network/api_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/host_name.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "network/http_client.hpp"
#include "network/http_reasons.hpp"
#include "network/wire_json.hpp"

namespace quorvane::network {
namespace {

namespace json = boost::json;

constexpr std::string_view kArch = "x86_64";
constexpr std::string_view kTokenHeader = "X-Quorvane-Token";

// The name goes into JSON bodies, so bytes that are no UTF-8 become U+FFFD as they would in a
// UTF-16 to UTF-8 conversion.
std::optional<std::string> host_name() {
  auto name = core::dns_host_name();
  if (!name) return std::nullopt;
  return lossy_utf8(*name);
}

// A job id is one path segment whatever it contains: everything but the unreserved characters
// is percent-encoded, and "." / ".." keep their dots encoded so no one resolves them as
// relative segments.
std::string path_segment(std::string_view id) {
  const bool dots_only =
      !id.empty() && id.size() <= 2 && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !dots_only);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The error text of a reply: empty when its body could not be read to the end.
std::string error_text(const HttpResponse& response) {
  return response.body_error ? std::string() : lossy_utf8(response.body);
}

std::expected<json::value, ApiError> reply_json(const HttpResponse& response) {
  // A body cut short is a connection broken or a time limit passed on the way.
  if (response.body_error) return std::unexpected(ApiError::http(*response.body_error, true));
  std::string error;
  auto value = parse_json_reply(response.body, &error);
  if (!value) return std::unexpected(ApiError::http("error decoding response body: " + error));
  return std::move(*value);
}

const json::string* string_member(const json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* member = object->if_contains(key)) return member->if_string();
  }
  return nullptr;
}

json::array printers_array(const std::vector<WirePrinter>& printers) {
  json::array array;
  for (const auto& printer : printers) {
    array.push_back(json::object{
        {"capabilities", json::object{{"dpi", printer.dpi},
                                      {"escpos", printer.escpos},
                                      {"pdf", printer.pdf},
                                      {"zpl", printer.zpl}}},
        {"connectionType", printer.is_network ? "network" : "usb"},
        {"isDefault", printer.is_default},
        {"name", printer.name},
        // By the name alone, unlike the printer's own classification.
        {"type", core::contains_any_ignoring_ascii_case(printer.name, {"thermal", "zpl"})
                     ? "thermal"
                 : printer.is_network ? "network"
                                      : "standard"},
    });
  }
  return array;
}

// How far a reply may go: its size and its time once it has begun; none for the content,
// whose size is the document's and which may come slowly on a slow line.
struct ReplyLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds time{0};
};

struct Endpoint {
  std::string base_url;
  std::string token;
  std::shared_ptr<HttpClient> http;
  ReplyLimits limits;
};

// What a cancelled request does with a reply that has begun to arrive.
enum class OnCancel { Abandon, KeepArrivingReply };

async::Task<std::expected<HttpResponse, ApiError>> send(const Endpoint& endpoint, HttpMethod method,
                                                        std::string path,
                                                        std::optional<std::string> body,
                                                        HttpBodySink body_sink = {},
                                                        OnCancel on_cancel = OnCancel::Abandon,
                                                        std::function<void()> on_reply_begun = {}) {
  HttpRequest request;
  request.keep_arriving_reply = on_cancel == OnCancel::KeepArrivingReply;
  request.max_body_bytes = endpoint.limits.max_bytes;
  request.reply_time_limit = endpoint.limits.time;
  request.on_reply_begun = std::move(on_reply_begun);
  request.method = method;
  request.url = fmt::format("{}/api{}", endpoint.base_url, path);
  request.headers.emplace_back(kTokenHeader, endpoint.token);
  request.body = std::move(body);
  request.body_sink = std::move(body_sink);
  auto reply = co_await endpoint.http->send(std::move(request));
  if (!reply)
    co_return std::unexpected(
        ApiError::http(std::move(reply.error().text), reply.error().transient));
  co_return std::move(*reply);
}

// The status table of one reply: a success reply, or the error its status stands for. Only
// the operations that say so turn 401 and 403 into InvalidToken.
enum class TokenStatuses { InvalidToken, Server };

std::expected<HttpResponse, ApiError> checked(std::expected<HttpResponse, ApiError> reply,
                                              TokenStatuses token_statuses) {
  if (!reply) return reply;
  if (token_statuses == TokenStatuses::InvalidToken &&
      (reply->status == 401 || reply->status == 403)) {
    return std::unexpected(ApiError::invalid_token());
  }
  if (!is_success(reply->status)) {
    return std::unexpected(ApiError::server(reply->status, error_text(*reply)));
  }
  return reply;
}

// Follows a content reply as the JSON reader would read it whole (same limits, same errors)
// and hands the text of its top-level "contentBase64" member to the sink as it comes.
class ContentReplyHandler {
 public:
  // The parser looks these limits up by these names.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  // NOLINTEND(readability-identifier-naming)

  explicit ContentReplyHandler(ContentTextSink* sink) : sink_(sink) {}

  bool present() const { return present_; }
  bool sink_refused() const { return sink_refused_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return open(); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code&) { return open(); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && key_.size() <= kKey.size()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    if (key_.size() <= kKey.size()) key_.append(s.data(), s.size());
    in_content_ = key_ == kKey;
    key_.clear();
    if (in_content_) {
      present_ = false;
      sink_->begin();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code& ec) {
    return !in_content_ || depth_ != 1 || deliver(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (!in_content_ || depth_ != 1) return true;
    in_content_ = false;
    present_ = true;
    return deliver(s, ec);
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) {
    return other_value();
  }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) {
    return other_value();
  }
  bool on_double(double, json::string_view, boost::system::error_code&) { return other_value(); }
  bool on_bool(bool, boost::system::error_code&) { return other_value(); }
  bool on_null(boost::system::error_code&) { return other_value(); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  static constexpr std::string_view kKey = "contentBase64";

  // An object or an array: a value that is no text, and one level deeper.
  bool open() {
    other_value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // A value that is no text: a "contentBase64" member holding it is no content.
  bool other_value() {
    if (depth_ == 1) in_content_ = false;
    return true;
  }
  bool deliver(json::string_view s, boost::system::error_code& ec) {
    if (sink_->append(std::string_view(s.data(), s.size()))) return true;
    sink_refused_ = true;
    ec = json::error::exception;
    return false;
  }

  ContentTextSink* sink_;
  int depth_ = 0;
  std::string key_;
  bool in_content_ = false;
  bool present_ = false;
  bool sink_refused_ = false;
};

json::parse_options reply_parse_options() {
  json::parse_options options;
  options.max_depth = 128;
  return options;
}

// An error reply's text is kept for its message; beyond this much it is not worth holding.
constexpr std::size_t kMaxErrorText = 1 << 20;

// The content reply read while it arrives (on the engine thread), then judged once it is over.
struct ContentReply {
  explicit ContentReply(ContentTextSink& sink) : parser(reply_parse_options(), &sink) {}

  bool take(const HttpResponse& head, std::string_view chunk) {
    if (!is_success(head.status)) {
      error_text.append(
          chunk.substr(0, kMaxErrorText - std::min(kMaxErrorText, error_text.size())));
      return true;
    }
    const std::size_t used = parser.write_some(true, chunk.data(), chunk.size(), parse_error);
    if (!parse_error && used < chunk.size()) parse_error = json::error::extra_data;
    return !parse_error;
  }

  std::expected<void, ApiError> result(const HttpResponse& reply) {
    if (!is_success(reply.status)) {
      return std::unexpected(ApiError::server(
          reply.status, reply.body_error ? std::string() : lossy_utf8(error_text)));
    }
    if (parser.handler().sink_refused()) {
      return std::unexpected(ApiError::http("the content could not be kept"));
    }
    if (!parse_error && reply.body_error) return std::unexpected(ApiError::http(*reply.body_error));
    if (!parse_error) parser.write_some(false, nullptr, 0, parse_error);
    if (parse_error) {
      return std::unexpected(
          ApiError::http("error decoding response body: " + parse_error.message()));
    }
    if (!parser.handler().present())
      return std::unexpected(ApiError::parse("Missing contentBase64"));
    return {};
  }

  json::basic_parser<ContentReplyHandler> parser;
  boost::system::error_code parse_error;
  std::string error_text;
};

// Keeps the whole text, for callers that want it in one piece.
class TextCollector final : public ContentTextSink {
 public:
  void begin() override { text.clear(); }
  bool append(std::string_view piece) override {
    text.append(piece);
    return true;
  }
  std::string text;
};

}  // namespace

std::string ApiError::to_string() const {
  switch (kind) {
    case Kind::Http:
      return fmt::format("HTTP error: {}", detail);
    case Kind::Server:
      return fmt::format("Server error ({}): {}", status_code, body);
    case Kind::InvalidToken:
      return "Invalid token";
    case Kind::Parse:
      return fmt::format("Parse error: {}", detail);
  }
  return {};
}

bool ApiError::may_pass() const {
  switch (kind) {
    case Kind::Http:
      return transient;
    case Kind::Server:
      return status_code >= 500 || status_code == 429;
    default:
      return false;
  }
}

std::expected<ApiClient, ApiError> ApiClient::create(std::string_view server_url,
                                                     std::string_view token,
                                                     const HttpSettings& settings) {
  auto http = HttpClient::create(HttpClientOptions{settings.total_timeout, settings.connect_timeout,
                                                   settings.user_agent, settings.reply_stall});
  if (!http) return std::unexpected(ApiError::http(std::move(http.error())));
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return ApiClient(std::string(base), std::string(token), std::move(*http),
                   ReplyBounds{settings.max_poll_reply_bytes, settings.poll_reply_limit,
                               settings.total_timeout});
}

async::Task<std::expected<Registration, ApiError>> ApiClient::register_client(
    const std::vector<WirePrinter>& printers) const {
  const Endpoint endpoint{base_url_, token_, http_, {kMaxShortReplyBytes, bounds_.short_limit}};
  const std::string client_name = host_name().value_or("Unknown-PC");
  const json::object body{
      {"appVersion", core::kWireVersion},
      {"clientName", client_name},
      {"clientType", "windows"},
      {"machineId", machine_id()},
      {"osVersion", fmt::format("Windows {}", kArch)},
      {"printers", printers_array(printers)},
  };
  auto reply = co_await send(endpoint, HttpMethod::Post, "/quorvane/client/register",
                             write_sorted_json(body));
  reply = checked(std::move(reply), TokenStatuses::InvalidToken);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = reply_json(*reply);
  if (!value) co_return std::unexpected(std::move(value.error()));
  Registration registration;
  const auto* name = string_member(*value, "clientName");
  registration.clientName = name ? std::string(*name) : client_name;
  const auto* id = string_member(*value, "clientId");
  registration.clientId = id ? std::string(*id) : std::string();
  co_return registration;
}

async::Task<std::expected<void, ApiError>> ApiClient::heartbeat() const {
  const Endpoint endpoint{base_url_, token_, http_, {kMaxShortReplyBytes, bounds_.short_limit}};
  // Built outside the co_await: g++ 12 cannot keep an initializer list across a suspension.
  std::string body = write_sorted_json(json::object{{"printerCount", 0}});
  auto reply =
      co_await send(endpoint, HttpMethod::Post, "/quorvane/client/heartbeat", std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    core::log::warn(core::log::target::kApiClient, "Heartbeat failed: {} {}", reply->status,
                    reason_phrase(reply->status));
  }
  co_return std::expected<void, ApiError>{};
}

async::Task<std::expected<std::vector<PollJob>, ApiError>> ApiClient::poll() const {
  auto entries = co_await poll_entries();
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<PollJob> jobs;
  for (auto& entry : *entries) {
    if (auto* job = std::get_if<PollJob>(&entry)) jobs.push_back(std::move(*job));
  }
  co_return jobs;
}

// g++ 12 takes this coroutine's frame, freed by its own operator delete, for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<std::expected<std::vector<PollEntry>, ApiError>> ApiClient::poll_entries(
    std::function<void()> on_reply_begun) const {
  const Endpoint endpoint{base_url_, token_, http_, {bounds_.max_poll_bytes, bounds_.poll_limit}};
  // The service counts the jobs of a reply as handed over once it sends them: a reply that has
  // begun to arrive is read to its end (or to its bounds) even when the loop gives up waiting.
  auto reply = co_await send(endpoint, HttpMethod::Get, "/quorvane/client/poll", std::nullopt, {},
                             OnCancel::KeepArrivingReply, std::move(on_reply_begun));
  reply = checked(std::move(reply), TokenStatuses::InvalidToken);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = reply_json(*reply);
  // A reply with large inline documents is as large as they are: its text goes before the
  // jobs are copied out of the parsed form, so at most two forms of it are held at once.
  std::string().swap(reply->body);
  if (!value) co_return std::unexpected(std::move(value.error()));
  std::vector<PollEntry> entries;
  if (const auto* object = value->if_object()) {
    if (const auto* list = object->if_contains("jobs"); list && list->is_array()) {
      for (const auto& element : list->as_array()) {
        auto job = PollJob::read(element);
        if (job) {
          entries.emplace_back(std::move(*job));
          continue;
        }
        if (auto id = PollJob::id_of(element)) {
          std::string reason = fmt::format("Job {} unlesbar: {}", *id, job.error());
          core::log::warn(core::log::target::kPoller, "{}", reason);
          entries.emplace_back(UnreadableJob{std::move(*id), std::move(reason)});
        } else {
          // Without an id nothing can be told to the service.
          core::log::warn(core::log::target::kPoller, "Job ohne lesbare ID unlesbar: {}",
                          job.error());
        }
      }
    }
  }
  co_return entries;
}
#pragma GCC diagnostic pop

async::Task<std::expected<void, ApiError>> ApiClient::ack_job(std::string_view id) const {
  const Endpoint endpoint{base_url_, token_, http_, {kMaxShortReplyBytes, bounds_.short_limit}};
  const std::string path = fmt::format("/quorvane/client/jobs/{}/ack", path_segment(id));
  auto reply = co_await send(endpoint, HttpMethod::Post, path, std::nullopt);
  reply = checked(std::move(reply), TokenStatuses::Server);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ApiError>{};
}

async::Task<std::expected<std::string, ApiError>> ApiClient::fetch_content(
    std::string_view id) const {
  TextCollector collector;
  auto fetched = co_await fetch_content_into(id, collector);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(collector.text);
}

async::Task<std::expected<void, ApiError>> ApiClient::fetch_content_into(
    std::string_view id, ContentTextSink& sink) const {
  // The content is as large as the document: no bound of its own.
  const Endpoint endpoint{base_url_, token_, http_, {}};
  const std::string path = fmt::format("/quorvane/client/jobs/{}/content", path_segment(id));
  auto reply_state = std::make_shared<ContentReply>(sink);
  // A named sink, not a temporary of the co_await: g++ 12 loses such temporaries.
  HttpBodySink body_sink = [reply_state](const HttpResponse& head, std::string_view chunk) {
    return reply_state->take(head, chunk);
  };
  auto reply = co_await send(endpoint, HttpMethod::Get, path, std::nullopt, std::move(body_sink));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_state->result(*reply);
}

async::Task<std::expected<void, ApiError>> ApiClient::report_status(
    std::string_view id, bool success, std::optional<std::string> message) const {
  const Endpoint endpoint{base_url_, token_, http_, {kMaxShortReplyBytes, bounds_.short_limit}};
  const std::string path = fmt::format("/quorvane/client/jobs/{}/status", path_segment(id));
  const json::object body{{"message", message.value_or(std::string())},
                          {"status", success ? "completed" : "failed"}};
  auto reply = co_await send(endpoint, HttpMethod::Post, path, write_sorted_json(body));
  reply = checked(std::move(reply), TokenStatuses::Server);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ApiError>{};
}

std::string machine_id() {
  const std::string input = host_name().value_or("unknown") + std::string(kArch);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  return core::to_hex(
      std::string_view(reinterpret_cast<const char*>(digest), std::min(length, 8u)));
}

std::string printers_to_json(const std::vector<WirePrinter>& printers) {
  return write_sorted_json(printers_array(printers));
}

}  // namespace quorvane::network
