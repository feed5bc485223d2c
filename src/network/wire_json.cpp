/*
 * Writes JSON with every object's members sorted by key, recursing through arrays and objects, and
 * parses replies with a nesting limit, reporting the parser's message instead of throwing.
 */
#include "network/wire_json.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <vector>

#include "core/utf8.hpp"

namespace quorvane::network {
namespace {

void write(std::string& out, const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object->size());
    for (const auto& member : *object) members.push_back(&member);
    // std::string_view compares as unsigned bytes, which is the order the service expects.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    bool first = true;
    for (const auto* member : members) {
      if (!first) out.push_back(',');
      first = false;
      // The key is serialized as a JSON string, so quotes and control characters in it are
      // escaped.
      out += boost::json::serialize(boost::json::string_view(member->key()));
      out.push_back(':');
      write(out, member->value());
    }
    out.push_back('}');
  } else if (const auto* array = value.if_array()) {
    // Arrays keep their element order; only object members are sorted.
    out.push_back('[');
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out.push_back(',');
      first = false;
      write(out, element);
    }
    out.push_back(']');
  } else {
    // Scalars and strings use boost's own compact form.
    out += boost::json::serialize(value);
  }
}

}  // namespace

std::string write_sorted_json(const boost::json::value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::optional<boost::json::value> parse_json_reply(std::string_view text, std::string* error) {
  boost::json::parse_options options;
  // Input nested deeper than 128 fails with an error.
  options.max_depth = 128;
  boost::system::error_code ec;
  // With an error_code, parse reports failure instead of throwing, and anything but white space
  // after the value is an error.
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return value;
}

std::string lossy_utf8(std::string_view in) { return core::utf8_lossy(in); }

}  // namespace quorvane::network
