#pragma once
// Which characters a quoted text writes as \u{...}: the non-printable ones (controls, format
// characters, separators and spaces other than the blank, surrogates, private use, unassigned)
// and the combining marks, which would otherwise attach to the character before them.

namespace quorvane::printing {

bool needs_unicode_escape(char32_t c);

}  // namespace quorvane::printing
