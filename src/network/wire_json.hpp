#pragma once
// How the cloud wire format writes and reads JSON: request bodies compact with every object's
// keys in ascending byte order, replies parsed as exactly one JSON value, reply texts read as
// UTF-8 with U+FFFD for what is not.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::network {

// Compact JSON; the members of every object, nested ones too, sorted by key bytes.
std::string write_sorted_json(const boost::json::value& value);

// The whole text as one JSON value (white space around it allowed, nesting up to 128 deep);
// the reader's error description when it is not one.
[[nodiscard]] std::optional<boost::json::value> parse_json_reply(std::string_view text,
                                                                 std::string* error = nullptr);

// Bytes read as UTF-8; each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvane::network
