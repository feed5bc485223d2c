/*
 * Holds the text source's scanner for strings, literals and numbers, its line and column error
 * texts and its trace marking, together with the descriptions of parsed values used in type
 * errors. Every positioned error passes through error_at, which also records the first trace
 * location. Each reading step skips whitespace first and leaves pos_ just past what it consumed.
 * Numbers met where another type was expected are described exactly as integers or as
 * plain-decimal floats, and out-of-range floats are sorted into too large (an error) or too small
 * (zero).
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/debug_quoted.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace quorvane::core::json_reader {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A double as a plain decimal without exponent, always with a decimal point ("1.0", "1e-7" as
// "0.0000001").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fmt's shortest form may carry an exponent, such as 1e-07, which the branch below writes out in
  // full.
  std::string s = fmt::format("{}", d);
  if (const auto e = s.find('e'); e != std::string::npos) {
    const bool negative = s[0] == '-';
    // This is the mantissa without its sign, e.g. "1.5" from "-1.5e-07".
    const std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    const int exponent = std::stoi(s.substr(e + 1));
    std::string digits;
    // With no '.', the point sits after the last digit.
    int point = static_cast<int>(mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] == '.') {
        point = static_cast<int>(i);
      } else {
        digits += mantissa[i];
      }
    }
    // Trace of "-1.5e-07": digits "15", point 1 - 7 = -6, so six zeros follow "0." and the result
    // is -0.00000015.
    point += exponent;
    std::string plain;
    if (point <= 0) {
      plain = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      // For example, 1.5e+20 gives digits "15" and point 21, so 19 zeros are appended.
      plain = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      plain = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    s = (negative ? "-" : "") + plain;
  }
  // Integral output such as "3", or the widened large form, gets ".0" so a float never reads like
  // an integer.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::pair<std::size_t, std::size_t> TextSource::line_column(std::size_t at) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, at - line_start + 1};
}

std::string TextSource::error_at(std::string_view what, std::size_t at) const {
  mark(at);
  const auto [line, column] = line_column(at);
  return fmt::format("{} at line {} column {}", what, line, column);
}

void TextSource::mark(std::size_t at) const {
  // Only the first mark sticks. Containers that fail afterwards call leave, which marks again, so
  // without this check the innermost location would be overwritten.
  if (!trace_ || where_) return;
  std::string path;
  // Segments already carry their separators ("tokens", "[0]", ".enabled"), so plain concatenation
  // builds the path.
  for (const auto& segment : path_) path += segment;
  where_ = Where{std::move(path), at};
}

void TextSource::enter(std::string segment) { path_.push_back(std::move(segment)); }

void TextSource::leave(bool failed, std::size_t value_at) {
  // A failure that was made without error_at, such as a reader's missing-field error, is placed at
  // the start of the value being read.
  if (failed) mark(value_at);
  path_.pop_back();
}

// Peeks without consuming; the iteration helpers consume the bracket afterwards.
Result<Shape> TextSource::shape() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  if (cur() == '{') return Shape::Map;
  if (cur() == '[') return Shape::Seq;
  return Shape::Other;
}

Result<std::string> TextSource::read_string(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  // invalid_type_here reads the whole offending value, so a malformed value reports its syntax
  // error instead.
  if (cur() != '"') return std::unexpected(invalid_type_here(expected));
  ++pos_;
  return string_body();
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  if (cur() == 't') {
    if (auto r = literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (cur() == 'f') {
    if (auto r = literal("false"); !r) return std::unexpected(r.error());
    return false;
  }
  return std::unexpected(invalid_type_here(expected));
}

// Consumes the scalar it describes, leaving pos_ past it; a container is named from its opening
// bracket alone and is not consumed.
std::string TextSource::invalid_type_here(std::string_view expected) {
  skip_ws();
  if (at_end()) return error_at("EOF while parsing a value", pos_);
  const char c = cur();
  switch (c) {
    case 'n':
      // A broken literal such as "nul" reports the literal's own error.
      if (auto r = literal("null"); !r) return r.error();
      return invalid_type("null", expected);
    case 't':
    case 'f':
      if (auto r = literal(c == 't' ? "true" : "false"); !r) return r.error();
      return invalid_type(c == 't' ? "boolean `true`" : "boolean `false`", expected);
    case '"': {
      ++pos_;
      auto s = string_body();
      if (!s) return s.error();
      return invalid_type("string " + debug_quoted(*s), expected);
    }
    case '[':
      return invalid_type("sequence", expected);
    case '{':
      return invalid_type("map", expected);
    default:
      if (c == '-' || is_digit(c)) {
        auto n = number();
        if (!n) return n.error();
        return invalid_type(*n, expected);
      }
      return error_at("expected value", pos_);
  }
}

// Nested containers recurse through the iteration helpers, which apply the depth limit.
Result<void> TextSource::skip() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  const char c = cur();
  switch (c) {
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '"': {
      ++pos_;
      auto s = string_body();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[': {
      // The element count is dropped; only success matters.
      auto n = for_each_element([](std::size_t, TextSource& v) { return v.skip(); });
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case '{':
      return for_each_member([](std::string_view, TextSource& v) { return v.skip(); });
    default:
      // Only the form counts: an ignored value may be a number no double can hold.
      if (c == '-' || is_digit(c)) return scan_number();
      return fail("expected value");
  }
}

Result<void> TextSource::finish() {
  skip_ws();
  if (!at_end()) return fail("trailing characters");
  return {};
}

// Only the four JSON whitespace bytes count.
void TextSource::skip_ws() {
  while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
}

Result<bool> TextSource::after_item(char close, std::string_view eof_error,
                                    std::string_view other_error) {
  skip_ws();
  if (at_end()) return fail(eof_error);
  if (cur() == ',') {
    ++pos_;
    skip_ws();
    // A ',' directly before the closer is rejected, as in [1,].
    if (!at_end() && cur() == close) return fail("trailing comma");
    return true;
  }
  if (cur() == close) {
    ++pos_;
    // Undoes the depth increment made when the iteration helper entered the container.
    --depth_;
    return false;
  }
  return fail(other_error);
}

// Compares byte by byte, so a mismatch is reported at the first differing character.
Result<void> TextSource::literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (cur() != expected) return fail("expected ident");
    ++pos_;
  }
  return {};
}

// Builds the value high digit first: "00e9" gives 0xE9.
Result<std::uint32_t> TextSource::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const int d = hex_digit_value(cur());
    if (d < 0) return fail("invalid escape");
    v = v << 4 | static_cast<std::uint32_t>(d);
    ++pos_;
  }
  return v;
}

// Bytes other than controls, quotes and backslashes are copied as they are, with no UTF-8 check.
Result<std::string> TextSource::string_body() {
  std::string out;
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = cur();
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 must be escaped in a JSON string.
    if (static_cast<unsigned char>(c) < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = cur();
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t cp = *first;
        // A trailing surrogate cannot begin a pair.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size()) return fail("EOF while parsing a string");
          if (in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
            return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF)
            return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // Steps back so the error points at the bad escape letter.
        --pos_;
        return fail("invalid escape");
    }
  }
}

// The caller has already seen '-' or a digit at pos_. Follows the JSON grammar: an optional '-',
// then either a lone '0' or digits, an optional fraction with at least one digit, and an optional
// exponent with an optional sign and at least one digit. So "01" and "1." fail.
Result<void> TextSource::scan_number() {
  const bool negative = cur() == '-';
  if (negative) ++pos_;
  if (at_end()) return fail("EOF while parsing a value");
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return fail("invalid number");
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) ++pos_;
  } else {
    return fail("invalid number");
  }
  if (!at_end() && cur() == '.') {
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(cur())) return fail("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(cur())) return fail("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  return {};
}

// Integers whose magnitude fits in 64 bits are printed exactly from their digits. Anything with a
// fraction or exponent, and any larger integer, is printed through double.
Result<std::string> TextSource::number() {
  const std::size_t start = pos_;
  if (auto scanned = scan_number(); !scanned) return std::unexpected(scanned.error());
  const std::string_view text = in_.substr(start, pos_ - start);
  const bool negative = text.front() == '-';
  const bool is_float = text.find_first_of(".eE") != std::string_view::npos;
  const std::size_t int_end = start + std::min(text.find_first_of(".eE"), text.size());
  if (!is_float) {
    const std::string_view digits =
        in_.substr(negative ? start + 1 : start, int_end - start - (negative ? 1 : 0));
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
      if (!negative) return fmt::format("integer `{}`", magnitude);
      // "-0" is described as a float, since an integer has no negative zero.
      if (magnitude == 0) return std::string("floating point `-0.0`");
      // Values down to -2^63 stay integers; one step further, the number falls through to double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return fmt::format("integer `-{}`", magnitude);
      }
    }
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range covers both directions. Only a too-large number is an error; a too-small one
    // such as 1e-400 becomes a signed zero and reads "floating point `0.0`".
    if (overflows(text)) return std::unexpected(error_at("number out of range", start));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    return std::unexpected(error_at("invalid number", start));
  }
  return "floating point `" + float_text(value) + "`";
}

// Estimates the decimal exponent of the first significant digit: the count of integer digits from
// the first non-zero one, or else minus the zeros after the point, plus the written exponent.
// Anything above 0 counts as too large. For example, "1e400" gives 1 + 400 = 401 and "0.001e-400"
// gives -2 - 400 = -402.
bool TextSource::overflows(std::string_view text) {
  long magnitude = 0;  // decimal exponent of the first significant digit
  std::size_t i = text[0] == '-' ? 1 : 0;
  long int_digits = 0;
  bool significant = false;
  long leading_fraction_zeros = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0' || significant) {
      significant = true;
      ++int_digits;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (significant) continue;
      if (text[i] == '0') {
        ++leading_fraction_zeros;
      } else {
        significant = true;
      }
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    // text has already passed scan_number, so a digit follows 'e' and its sign.
    if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Stops the exponent from growing past 10^9, however many digits follow.
      exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
    }
    if (exp_negative) exponent = -exponent;
  }
  magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
  return magnitude > 0;
}

// Integers print from their stored int64 or uint64 and doubles through float_text, in the same
// "integer `n`" and "floating point `x`" forms that TextSource::number uses.
std::string describe(const boost::json::value& v, Found detail) {
  const bool value = detail == Found::Value;
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      if (!value) return "boolean";
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      if (detail == Found::Kind) return "number";
      if (!value) return "integer";
      return v.is_int64() ? fmt::format("integer `{}`", v.get_int64())
                          : fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_:
      if (detail == Found::Kind) return "number";
      if (!value) return "floating point";
      return "floating point `" + float_text(v.get_double()) + "`";
    case boost::json::kind::string: {
      if (!value) return "string";
      const auto& s = v.get_string();
      return "string " + debug_quoted(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  // Every kind returns inside the switch; this line keeps the function from ending without a
  // value.
  return "map";
}

// Always includes the value, as the text source's type errors do.
std::string ValueSource::invalid_type_here(std::string_view expected) const {
  return invalid_type(describe(*v_, Found::Value), expected);
}

}  // namespace quorvane::core::json_reader
