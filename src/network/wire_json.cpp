#include "network/wire_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace quorvane::net {
namespace {

void write(std::string& out, const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(object->size());
    for (const auto& member : *object) members.push_back(&member);
    // std::string_view compares as unsigned bytes, which is the order the service expects.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return a->key() < b->key();
    });
    out.push_back('{');
    bool first = true;
    for (const auto* member : members) {
      if (!first) out.push_back(',');
      first = false;
      out += boost::json::serialize(boost::json::string_view(member->key()));
      out.push_back(':');
      write(out, member->value());
    }
    out.push_back('}');
  } else if (const auto* array = value.if_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out.push_back(',');
      first = false;
      write(out, element);
    }
    out.push_back(']');
  } else {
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
  options.max_depth = 128;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, options);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return value;
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char lead = at(i);
    // Well-formed sequences: the lead byte fixes the length and the range of the second byte.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEC) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead >= 0xEE && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid < length && i + valid < in.size()) {
      const unsigned char c = at(i + valid);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

}  // namespace quorvane::net
