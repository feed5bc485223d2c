#pragma once
// Character properties looked up in tables taken from the Unicode character database.

namespace quorvane::core {

// Whether a quoted text writes c as \u{...}: the non-printable characters (controls, format
// characters, separators and spaces other than the blank, surrogates, private use, unassigned)
// and the combining marks, which would otherwise attach to the character before them.
bool needs_unicode_escape(char32_t c);

// Alphabetic, or of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

}  // namespace quorvane::core
