/*
 * Small helpers shared by both APIs: building replies that carry the service name and follow the
 * request's HTTP version and keep-alive, reading JSON bodies and their string members, and
 * splitting and decoding paths.
 */
#include "messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace quorvane::devservice {

Response reply_text(const Request& request, unsigned status, std::string body,
                    std::string_view content_type) {
  Response response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "quorvane-devservice");
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  // The reply keeps the connection open exactly when the request asked for it, and prepare_payload
  // then fills in Content-Length from the body.
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response reply(const Request& request, unsigned status, const json::value& body) {
  return reply_text(request, status, json::serialize(body));
}

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 128;
  auto value = json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

std::string string_member(const json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* member = object->if_contains(key); member && member->is_string()) {
      return std::string(member->as_string());
    }
  }
  return {};
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits are read only when two characters follow the current one, and a negative
    // hex_digit_value counts as no digit. So "a%2" and "%zz" pass through unchanged, while "%41"
    // becomes a single byte.
    const int high = i + 2 < in.size() ? core::hex_digit_value(in[i + 1]) : -1;
    const int low = i + 2 < in.size() ? core::hex_digit_value(in[i + 2]) : -1;
    if (in[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  // Starts at 1 to skip the leading '/'. "/" gives {""} and an empty path gives no parts at all.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

json::string json_text(std::string_view bytes) { return json::string(core::utf8_lossy(bytes)); }

}  // namespace quorvane::devservice
