#pragma once
// The standard reason phrases of HTTP status codes, for replies that carry none.

#include <cstdint>
#include <string_view>

namespace quorvane::network {

// The standard reason phrase of a status code ("Not Found"), "<unknown status code>" else.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace quorvane::network
