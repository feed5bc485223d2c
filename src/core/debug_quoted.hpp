#pragma once
// Texts quoted inside error and log texts, the way a debug view shows a string.

#include <string>
#include <string_view>

namespace quorvane::core {

// The text between double quotes with \" \\ \0 \t \r \n escaped and the other characters that
// needs_unicode_escape names written \u{hex} (lower-case hex, no leading zeros). Ill-formed
// UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view text);

// Appends c the way the debug view and the log file write it: \\ \0 \t \r escaped, \u{hex}
// when unicode_escape says so, else the character itself. Each caller handles '"' and '\n'.
void append_escaped_char(std::string& out, char32_t c, bool unicode_escape);

}  // namespace quorvane::core
