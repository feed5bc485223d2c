/*
 * Quotes text for error and log messages. The text is first made into valid UTF-8, then each code
 * point is escaped or copied. debug_quoted handles the quote and the newline itself and passes
 * everything else to append_escaped_char, which the log writer shares and where those two are
 * handled differently.
 */
#include "core/debug_quoted.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/unicode.hpp"
#include "core/utf8.hpp"

namespace quorvane::core {

std::string debug_quoted(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  // The reserve covers the text and its two quotes; each escape makes the string grow further.
  out.reserve(valid.size() + 2);
  out += '"';
  std::string_view rest = valid;
  while (!rest.empty()) {
    // The result is dereferenced without a check, relying on utf8_lossy to leave only well-formed
    // UTF-8.
    const Utf8Char decoded = *decode_utf8(rest);
    rest.remove_prefix(decoded.length);
    const char32_t c = decoded.code_point;
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\n') {
      out += "\\n";
    } else {
      append_escaped_char(out, c, needs_unicode_escape(c));
    }
  }
  out += '"';
  return out;
}

void append_escaped_char(std::string& out, char32_t c, bool unicode_escape) {
  switch (c) {
    case U'\\':
      out += "\\\\";
      break;
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    default:
      if (unicode_escape) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        append_utf8(out, c);
      }
  }
}

}  // namespace quorvane::core
