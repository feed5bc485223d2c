#pragma once
// JSON string literals as our files and command replies write them: '"' and '\' escaped,
// \b \f \n \r \t, other control characters as \u00xx (lower-case hex), everything else as its
// bytes (non-ASCII unescaped, '/' unescaped). This is Boost.JSON's serializer's form.

#include <string>
#include <string_view>

namespace quorvane::core {

std::string json_string(std::string_view text);

}  // namespace quorvane::core
