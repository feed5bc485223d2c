#include "network/api_client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/host_name.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "network/http_client.hpp"
#include "network/wire_json.hpp"

namespace quorvane::net {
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

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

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

// Contains "thermal" or "zpl" after lower-casing. For these ASCII needles, ASCII lower-casing
// is the full mapping: no other character lower-cases to a text holding one of their letters.
bool name_says_thermal(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  return lower.find("thermal") != std::string::npos || lower.find("zpl") != std::string::npos;
}

json::array printers_array(const std::vector<printing::Printer>& printers) {
  json::array array;
  for (const auto& printer : printers) {
    const auto& caps = printer.capabilities;
    array.push_back(json::object{
        {"capabilities",
         json::object{
             {"dpi", caps.dpi}, {"escpos", caps.escpos}, {"pdf", caps.pdf}, {"zpl", caps.zpl}}},
        {"connectionType", printer.is_network ? "network" : "usb"},
        {"isDefault", printer.is_default},
        {"name", printer.name},
        {"type", name_says_thermal(printer.name) ? "thermal"
                 : printer.is_network            ? "network"
                                                 : "standard"},
    });
  }
  return array;
}

struct Endpoint {
  std::string base_url;
  std::string token;
  std::shared_ptr<HttpClient> http;
};

async::Task<std::expected<HttpResponse, ApiError>> send(const Endpoint& endpoint, HttpMethod method,
                                                        std::string path,
                                                        std::optional<std::string> body) {
  HttpRequest request;
  request.method = method;
  request.url = fmt::format("{}/api{}", endpoint.base_url, path);
  request.headers.emplace_back(kTokenHeader, endpoint.token);
  request.body = std::move(body);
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
  auto http = HttpClient::create(
      HttpClientOptions{settings.total_timeout, settings.connect_timeout, settings.user_agent});
  if (!http) return std::unexpected(ApiError::http(std::move(http.error())));
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return ApiClient(std::string(base), std::string(token), std::move(*http));
}

async::Task<std::expected<Registration, ApiError>> ApiClient::register_client(
    const std::vector<printing::Printer>& printers) const {
  const Endpoint endpoint{base_url_, token_, http_};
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
  const Endpoint endpoint{base_url_, token_, http_};
  // Built outside the co_await: g++ 12 cannot keep an initializer list across a suspension.
  std::string body = write_sorted_json(json::object{{"printerCount", 0}});
  auto reply =
      co_await send(endpoint, HttpMethod::Post, "/quorvane/client/heartbeat", std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) {
    log::warn(log::target::kApiClient, "Heartbeat failed: {} {}", reply->status,
              reason_phrase(reply->status));
  }
  co_return std::expected<void, ApiError>{};
}

async::Task<std::expected<std::vector<PollJob>, ApiError>> ApiClient::poll() const {
  const Endpoint endpoint{base_url_, token_, http_};
  auto reply = co_await send(endpoint, HttpMethod::Get, "/quorvane/client/poll", std::nullopt);
  reply = checked(std::move(reply), TokenStatuses::InvalidToken);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = reply_json(*reply);
  if (!value) co_return std::unexpected(std::move(value.error()));
  std::vector<PollJob> jobs;
  if (const auto* object = value->if_object()) {
    if (const auto* list = object->if_contains("jobs"); list && list->is_array()) {
      for (const auto& element : list->as_array()) {
        auto job = PollJob::read(element);
        if (job) {
          jobs.push_back(std::move(*job));
          continue;
        }
        // Not printed and not acknowledged, so the service keeps it; the line says why.
        if (auto id = PollJob::id_of(element)) {
          log::warn(log::target::kPoller, "Job {} unlesbar: {}", *id, job.error());
        } else {
          log::warn(log::target::kPoller, "Job ohne lesbare ID unlesbar: {}", job.error());
        }
      }
    }
  }
  co_return jobs;
}

async::Task<std::expected<void, ApiError>> ApiClient::ack_job(std::string_view id) const {
  const Endpoint endpoint{base_url_, token_, http_};
  const std::string path = fmt::format("/quorvane/client/jobs/{}/ack", path_segment(id));
  auto reply = co_await send(endpoint, HttpMethod::Post, path, std::nullopt);
  reply = checked(std::move(reply), TokenStatuses::Server);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ApiError>{};
}

async::Task<std::expected<std::string, ApiError>> ApiClient::fetch_content(
    std::string_view id) const {
  const Endpoint endpoint{base_url_, token_, http_};
  const std::string path = fmt::format("/quorvane/client/jobs/{}/content", path_segment(id));
  auto reply = co_await send(endpoint, HttpMethod::Get, path, std::nullopt);
  reply = checked(std::move(reply), TokenStatuses::Server);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = reply_json(*reply);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (const auto* content = string_member(*value, "contentBase64")) co_return std::string(*content);
  co_return std::unexpected(ApiError::parse("Missing contentBase64"));
}

async::Task<std::expected<void, ApiError>> ApiClient::report_status(
    std::string_view id, bool success, std::optional<std::string> message) const {
  const Endpoint endpoint{base_url_, token_, http_};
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

std::string printers_to_json(const std::vector<printing::Printer>& printers) {
  return write_sorted_json(printers_array(printers));
}

}  // namespace quorvane::net
