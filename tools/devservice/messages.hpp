#pragma once
// The requests and replies of the development service, and the small readers both APIs share.

#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::devservice {

namespace http = boost::beast::http;
namespace json = boost::json;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a handler decided: a normal reply, bytes written verbatim before closing, bytes written
// slowly (`piece` bytes, then a second's pause, and so on) before closing, a reply without end,
// or closing without a word.
struct Drop {};
struct Raw {
  std::string bytes;
};
struct Trickle {
  std::string bytes;
  std::size_t piece = 1;
};
// A 200 reply whose chunked body begins a job list and never ends: blanks as fast as the peer
// takes them, or `piece` of them a second; it ends when the peer goes away.
struct Endless {
  std::size_t piece = 0;
};
using Outcome = std::variant<Response, Raw, Trickle, Endless, Drop>;

Response reply_text(const Request& request, unsigned status, std::string body,
                    std::string_view content_type = "application/json");
Response reply(const Request& request, unsigned status, const json::value& body);

// Depth limited as the client's own parser is; nullopt for anything that is no JSON.
std::optional<json::value> parse_json(std::string_view text);
// The member's text when value is an object with a string there, else "".
std::string string_member(const json::value& value, std::string_view key);

// %XX sequences decoded; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view in);
// "/a/b/" gives {"a", "b", ""}.
std::vector<std::string_view> split_path(std::string_view path);

// Admin replies are JSON, so every text taken from a request is made valid UTF-8 first.
json::string json_text(std::string_view bytes);

}  // namespace quorvane::devservice
