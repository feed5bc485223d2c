// Reading AppConfig from JSON (text or parsed value) and writing it back.
//
// The reader walks the input in document order and stops at the first problem, so the error
// named is the first one a reader going from left to right meets; the record's required fields
// are checked for presence only after its object has ended, in field order.

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/config.hpp"
#include "core/config_text.hpp"
#include "core/json_text.hpp"
#include "core/debug_quoted.hpp"
#include "core/utf8.hpp"

namespace quorvane::core {
namespace {

template <class T>
using Result = std::expected<T, std::string>;

// The nesting limit for the text source. Each '{' or '[' raises depth_ and its matching close
// lowers it, so the 129th open bracket fails with "recursion limit exceeded", pointing at that
// bracket. ValueSource walks an already parsed value and has no such limit.
constexpr int kMaxDepth = 128;

// What the next value is, judged by its first character (text) or its kind (parsed value). Other
// covers strings, numbers, booleans and null; a record reader that meets Other turns it into a
// type error.
enum class Shape { Map, Seq, Other };

// ----- descriptions of what was found -------------------------------------------------------

// A double as a plain decimal without exponent, always with a decimal point ("1.0", "1e-7" as
// "0.0000001").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // fmt's "{}" gives the shortest text that reads back to the same double, which may use an
  // exponent, such as "1.5e-07" or "1e+20". The branch below rewrites that exponent form in plain
  // positional form.
  std::string s = fmt::format("{}", d);
  if (const auto e = s.find('e'); e != std::string::npos) {
    const bool negative = s[0] == '-';
    // The mantissa is the part before 'e' without its sign; the sign is put back at the end.
    const std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    const int exponent = std::stoi(s.substr(e + 1));
    std::string digits;
    int point = static_cast<int>(mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
      if (mantissa[i] == '.') {
        point = static_cast<int>(i);
      } else {
        digits += mantissa[i];
      }
    }
    // point is where the decimal point falls in digits once the exponent is applied. For
    // "1.5e-07": mantissa "1.5", digits "15", point 1, exponent -7, so point becomes -6 and the
    // first branch gives "0." followed by six zeros and "15", which is "0.00000015".
    point += exponent;
    std::string plain;
    if (point <= 0) {
      plain = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      plain = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      plain = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    s = (negative ? "-" : "") + plain;
  }
  // Whole values such as 5.0 print as "5", so a point is added to keep the float visibly a float:
  // "5.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// These helpers build the wording of every error the reader returns, so editing them changes the
// messages that callers receive.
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

// The "expected ..." halves of the type and length errors. The two "with N elements" texts give
// the array-form field counts checked in read_entry and read_config. kFewer is used when such an
// array is too long.
constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kConfigStruct = "struct AppConfig";
constexpr std::string_view kEntryStruct = "struct TokenEntry";
constexpr std::string_view kConfigSeq = "struct AppConfig with 5 elements";
constexpr std::string_view kEntrySeq = "struct TokenEntry with 4 elements";
constexpr std::string_view kFewer = "fewer elements in array";

// ----- the text source --------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Streams over JSON text; every syntax error carries its line and column.
class TextSource {
 public:
  // Only a view is kept, so the text must outlive the source. Reading starts at byte 0 with depth
  // 0.
  explicit TextSource(std::string_view in) : in_(in) {}

  std::string error_at(std::string_view what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", what, line, at - line_start + 1);
  }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(error_at(what, pos_));
  }

  // Only peeks: whitespace is skipped but the value itself is not consumed, so the caller can
  // still hand the position to a member or element walker.
  Result<Shape> shape() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (cur() == '{') return Shape::Map;
    if (cur() == '[') return Shape::Seq;
    return Shape::Other;
  }

  // A value of the wrong type is consumed while it is described, so a syntax error inside it is
  // reported instead of the type error.
  Result<std::string> read_string(std::string_view expected) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (cur() != '"') return std::unexpected(invalid_type_here(expected));
    ++pos_;
    return string_body();
  }

  // A 't' or 'f' that does not spell the full literal gives the literal's syntax error, not a type
  // error.
  Result<bool> read_bool(std::string_view expected) {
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

  // The type error for the value at the current position; a syntax error met while reading that
  // value takes its place.
  std::string invalid_type_here(std::string_view expected) {
    skip_ws();
    if (at_end()) return error_at("EOF while parsing a value", pos_);
    const char c = cur();
    switch (c) {
      case 'n':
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
      // Arrays and objects are named without being walked, so a syntax error inside them is not
      // seen; the type error is what gets reported.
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
        // No JSON value starts with this character.
        return error_at("expected value", pos_);
    }
  }

  // Used for unknown keys and surplus array elements. It still walks the whole value, so bad
  // syntax inside an ignored value fails the read as well.
  Result<void> skip() {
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
        auto n = for_each_element([](std::size_t, TextSource& v) { return v.skip(); });
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case '{':
        return for_each_member([](std::string_view, TextSource& v) { return v.skip(); });
      default:
        if (c == '-' || is_digit(c)) {
          auto n = number();
          if (!n) return std::unexpected(n.error());
          return {};
        }
        return fail("expected value");
    }
  }

  // Calls f(key, *this) with the position at each member's value; f must consume the value.
  template <class F>
  Result<void> for_each_member(F&& f) {
    // The caller has already seen '{' through shape(). Skipping whitespace first keeps pos_ on
    // that brace if the caller did not.
    skip_ws();
    ++pos_;  // '{', checked by the caller through shape()
    // The error points at the brace just consumed. On any failure the source is abandoned, so
    // depth_ is not unwound.
    if (++depth_ > kMaxDepth)
      return std::unexpected(error_at("recursion limit exceeded", pos_ - 1));
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    // An empty object calls f zero times.
    if (cur() == '}') {
      ++pos_;
      --depth_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (cur() != '"') return fail("key must be a string");
      ++pos_;
      auto key = string_body();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (cur() != ':') return fail("expected `:`");
      ++pos_;
      // f returns after consuming the value, and the walk carries on from wherever f left pos_.
      // f's error is passed up unchanged.
      if (auto r = f(std::string_view(*key), *this); !r) return r;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (cur() == ',') {
        ++pos_;
        skip_ws();
        // A comma must be followed by another member: for {"a":1,} the error points at the '}'.
        if (!at_end() && cur() == '}') return fail("trailing comma");
        continue;
      }
      if (cur() == '}') {
        ++pos_;
        --depth_;
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }

  // Calls f(index, *this) with the position at each element; returns the number of elements.
  template <class F>
  Result<std::size_t> for_each_element(F&& f) {
    skip_ws();
    // As with objects, the caller has seen '[' through shape().
    ++pos_;  // '['
    if (++depth_ > kMaxDepth)
      return std::unexpected(error_at("recursion limit exceeded", pos_ - 1));
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    std::size_t count = 0;
    if (cur() == ']') {
      ++pos_;
      --depth_;
      return count;
    }
    for (;;) {
      // The index passed to f is the count so far, so elements are numbered 0, 1, 2 and so on, and
      // the count ends as the number of elements.
      if (auto r = f(count, *this); !r) return std::unexpected(r.error());
      ++count;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (cur() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && cur() == ']') return fail("trailing comma");
        continue;
      }
      if (cur() == ']') {
        ++pos_;
        --depth_;
        return count;
      }
      return fail("expected `,` or `]`");
    }
  }

  // Only whitespace may follow the top-level value: "{...} x" fails with "trailing characters" at
  // the x.
  Result<void> finish() {
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return {};
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  // Callers check at_end() first. cur() reads without a bounds check.
  char cur() const { return in_[pos_]; }

  // Only these four characters are JSON whitespace. Any other character stops the skip and then
  // fails as an unexpected value.
  void skip_ws() {
    while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
  }

  // The literal is compared one character at a time, so "nul" at the end of input gives an EOF
  // error, while "nulx" gives "expected ident" pointing at the x.
  Result<void> literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (cur() != expected) return fail("expected ident");
      ++pos_;
    }
    return {};
  }

  // Reads exactly four hex digits in either case and shifts each into v. For example, "00e9" gives
  // 0xE9. Running out of input counts as an unfinished string.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = cur();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      v = v << 4 | d;
      ++pos_;
    }
    return v;
  }

  // After the opening quote; consumes the closing one.
  Result<std::string> string_body() {
    // Characters other than escapes are copied byte by byte. For text input, from_json has already
    // checked that the whole text is valid UTF-8.
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = cur();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 are not allowed inside a string; they must be written as escapes.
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
          // A trailing surrogate without a leading one before it is rejected.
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
          // Steps back so the error's column points at the unknown escape letter rather than past
          // it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // Reads a number and returns its description ("integer `5`", "floating point `1.5`").
  Result<std::string> number() {
    // start is kept both to slice the number's text and to report range errors at the number's
    // first character rather than its end.
    const std::size_t start = pos_;
    const bool negative = cur() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    // A leading zero may not be followed by another digit: "01" is rejected after the '0'.
    if (cur() == '0') {
      ++pos_;
      if (!at_end() && is_digit(cur())) return fail("invalid number");
    } else if (is_digit(cur())) {
      while (!at_end() && is_digit(cur())) ++pos_;
    } else {
      return fail("invalid number");
    }
    // int_end marks the end of the integer part. For numbers with no fraction or exponent, the
    // description is built from the digits before it.
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && cur() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(cur())) return fail("invalid number");
      while (!at_end() && is_digit(cur())) ++pos_;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(cur())) return fail("invalid number");
      while (!at_end() && is_digit(cur())) ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    // Plain integers are described as integers when they fit: non-negative up to the uint64 limit,
    // negative down to -2^63. "-0" is described as the float -0.0. Larger values fall through and
    // are described as floating point: "-9223372036854775809" becomes a float.
    if (!is_float) {
      const std::string_view digits =
          in_.substr(negative ? start + 1 : start, int_end - start - (negative ? 1 : 0));
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc{} && ptr == digits.data() + digits.size()) {
        if (!negative) return fmt::format("integer `{}`", magnitude);
        if (magnitude == 0) return std::string("floating point `-0.0`");
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return fmt::format("integer `-{}`", magnitude);
        }
      }
    }
    double value = 0;
    // Parses the whole text, including the sign, fraction and exponent, as a double.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out of range means too large or too small. Too large is an error ("1e400"); too small
    // becomes a zero of the right sign, so "1e-400" is described as floating point `0.0` and
    // "-1e-400" as `-0.0`.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(text)) return std::unexpected(error_at("number out of range", start));
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
      return std::unexpected(error_at("invalid number", start));
    }
    return "floating point `" + float_text(value) + "`";
  }

  // Whether an out-of-range decimal number is too large (rather than too small).
  static bool overflows(std::string_view text) {
    // magnitude is the decimal exponent of the first significant digit, so the value lies near
    // 10^(magnitude-1). Since only extreme values are out of range, a positive magnitude means too
    // large. For "1e400": one integer digit plus 400 gives 401, which is too large. For
    // "0.001e-400": two leading fraction zeros give -2-400 = -402, which is too small.
    long magnitude = 0;  // decimal exponent of the first significant digit
    std::size_t i = text[0] == '-' ? 1 : 0;
    long int_digits = 0;
    bool significant = false;
    long leading_fraction_zeros = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Integer digits are counted only from the first nonzero one on.
      if (text[i] != '0' || significant) {
        significant = true;
        ++int_digits;
      }
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && is_digit(text[i]); ++i) {
        // Once a significant digit has been seen, later fraction digits do not move the magnitude.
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
      if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        // The exponent is capped at one billion so that a very long exponent cannot overflow long
        // while still giving the right sign of magnitude.
        exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
      }
      if (exp_negative) exponent = -exponent;
    }
    magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
    return magnitude > 0;
  }

  std::string_view in_;
  // A byte offset into in_. All errors are reported from it or from a saved start.
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ----- the parsed-value source ------------------------------------------------------------

class ValueSource {
 public:
  // Only a pointer to the value is kept, so the parsed value must outlive the source.
  explicit ValueSource(const boost::json::value& v) : v_(&v) {}

  // This never fails. It returns Result only so that the templates below can treat both sources
  // alike.
  Result<Shape> shape() const {
    if (v_->is_object()) return Shape::Map;
    if (v_->is_array()) return Shape::Seq;
    return Shape::Other;
  }

  Result<std::string> read_string(std::string_view expected) const {
    if (const auto* s = v_->if_string()) return std::string(s->data(), s->size());
    return std::unexpected(invalid_type_here(expected));
  }

  Result<bool> read_bool(std::string_view expected) const {
    if (const auto* b = v_->if_bool()) return *b;
    return std::unexpected(invalid_type_here(expected));
  }

  // Describes the value by its kind in the same wording TextSource uses. Signed and unsigned
  // integers both read as "integer".
  std::string invalid_type_here(std::string_view expected) const {
    switch (v_->kind()) {
      case boost::json::kind::null:
        return invalid_type("null", expected);
      case boost::json::kind::bool_:
        return invalid_type(v_->get_bool() ? "boolean `true`" : "boolean `false`", expected);
      case boost::json::kind::int64:
        return invalid_type(fmt::format("integer `{}`", v_->get_int64()), expected);
      case boost::json::kind::uint64:
        return invalid_type(fmt::format("integer `{}`", v_->get_uint64()), expected);
      case boost::json::kind::double_:
        return invalid_type("floating point `" + float_text(v_->get_double()) + "`", expected);
      case boost::json::kind::string: {
        const auto& s = v_->get_string();
        return invalid_type("string " + debug_quoted(std::string_view(s.data(), s.size())),
                            expected);
      }
      case boost::json::kind::array:
        return invalid_type("sequence", expected);
      case boost::json::kind::object:
        return invalid_type("map", expected);
    }
    // Each kind returns inside the switch. This return only gives the function a value on every
    // path.
    return invalid_type("map", expected);
  }

  // A parsed value is already known to be well formed, and each member or element gets its own
  // ValueSource, so there is nothing to check or move past.
  Result<void> skip() const { return {}; }

  template <class F>
  Result<void> for_each_member(F&& f) const {
    // Members are visited in the object's stored order. A duplicate key is reported only if the
    // parsed object holds the key twice.
    for (const auto& member : v_->get_object()) {
      ValueSource value(member.value());
      const auto key = member.key();
      if (auto r = f(std::string_view(key.data(), key.size()), value); !r) return r;
    }
    return {};
  }

  template <class F>
  Result<std::size_t> for_each_element(F&& f) const {
    const auto& array = v_->get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      ValueSource element(array[i]);
      if (auto r = f(i, element); !r) return std::unexpected(r.error());
    }
    // The count is the array's size; every element has been visited by now unless f failed.
    return array.size();
  }

 private:
  const boost::json::value* v_;
};

// ----- the record visitors, one for both sources --------------------------------------------

template <class S>
Result<void> read_string_into(S& s, std::optional<std::string>& slot, std::string_view name) {
  // The duplicate check comes before the value is read, so {"id":"a","id":5} reports duplicate
  // field `id`, not a type error.
  if (slot) return std::unexpected(duplicate_field(name));
  auto v = s.read_string(kString);
  if (!v) return std::unexpected(v.error());
  slot = std::move(*v);
  return {};
}

template <class S>
Result<void> read_bool_into(S& s, std::optional<bool>& slot, std::string_view name) {
  if (slot) return std::unexpected(duplicate_field(name));
  auto v = s.read_bool(kBoolean);
  if (!v) return std::unexpected(v.error());
  slot = *v;
  return {};
}

// Accepts a token entry either as an object with named keys or as an array of exactly four values
// in field order.
template <class S>
Result<TokenEntry> read_entry(S& s) {
  auto shape = s.shape();
  if (!shape) return std::unexpected(shape.error());
  std::optional<std::string> id, label, token;
  std::optional<bool> enabled;
  if (*shape == Shape::Map) {
    auto r = s.for_each_member([&](std::string_view key, S& v) -> Result<void> {
      if (key == "id") return read_string_into(v, id, key);
      if (key == "label") return read_string_into(v, label, key);
      if (key == "token") return read_string_into(v, token, key);
      if (key == "enabled") return read_bool_into(v, enabled, key);
      // Unknown keys are ignored, though TextSource still checks their syntax.
      return v.skip();
    });
    if (!r) return std::unexpected(r.error());
    // Required keys are checked only after the object has ended, in field order, so {} reports
    // missing field `id` even when other keys are missing too.
    if (!id) return std::unexpected(missing_field("id"));
    if (!label) return std::unexpected(missing_field("label"));
    if (!token) return std::unexpected(missing_field("token"));
    if (!enabled) return std::unexpected(missing_field("enabled"));
  } else if (*shape == Shape::Seq) {
    auto count = s.for_each_element([&](std::size_t i, S& v) -> Result<void> {
      switch (i) {
        case 0:
          return read_string_into(v, id, "id");
        case 1:
          return read_string_into(v, label, "label");
        case 2:
          return read_string_into(v, token, "token");
        case 3:
          return read_bool_into(v, enabled, "enabled");
        // Surplus elements are still walked, so the length error below comes only after the whole
        // array has been read.
        default:
          return v.skip();
      }
    });
    if (!count) return std::unexpected(count.error());
    // ["a","b"] gives "invalid length 2, expected struct TokenEntry with 4 elements"; five
    // elements give "invalid length 5, expected fewer elements in array".
    if (*count < 4) return std::unexpected(invalid_length(*count, kEntrySeq));
    if (*count > 4) return std::unexpected(invalid_length(*count, kFewer));
  } else {
    return std::unexpected(s.invalid_type_here(kEntryStruct));
  }
  // On both accepted paths, all four slots are set by this point.
  return TokenEntry{std::move(*id), std::move(*label), std::move(*token), *enabled};
}

template <class S>
Result<void> read_tokens_into(S& s, std::optional<std::vector<TokenEntry>>& slot,
                              std::string_view name) {
  if (slot) return std::unexpected(duplicate_field(name));
  auto shape = s.shape();
  if (!shape) return std::unexpected(shape.error());
  // tokens must be an array. Each element is read as an entry in order, and the first bad entry
  // ends the read with its own error.
  if (*shape != Shape::Seq) return std::unexpected(s.invalid_type_here(kSequence));
  std::vector<TokenEntry> entries;
  auto count = s.for_each_element([&](std::size_t, S& v) -> Result<void> {
    auto entry = read_entry(v);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!count) return std::unexpected(count.error());
  slot = std::move(entries);
  return {};
}

template <class S>
Result<AppConfig> read_config(S& s) {
  // Accepts the record as an object or as a five-element array. server_url, auto_start and
  // minimize_to_tray are required; the legacy token and the tokens list may be absent.
  auto shape = s.shape();
  if (!shape) return std::unexpected(shape.error());
  std::optional<std::string> server_url, token;
  std::optional<std::vector<TokenEntry>> tokens;
  std::optional<bool> auto_start, minimize_to_tray;
  if (*shape == Shape::Map) {
    auto r = s.for_each_member([&](std::string_view key, S& v) -> Result<void> {
      if (key == "server_url") return read_string_into(v, server_url, key);
      if (key == "token") return read_string_into(v, token, key);
      if (key == "tokens") return read_tokens_into(v, tokens, key);
      if (key == "auto_start") return read_bool_into(v, auto_start, key);
      if (key == "minimize_to_tray") return read_bool_into(v, minimize_to_tray, key);
      return v.skip();
    });
    if (!r) return std::unexpected(r.error());
    // token and tokens are not checked; when absent they become empty below.
    if (!server_url) return std::unexpected(missing_field("server_url"));
    if (!auto_start) return std::unexpected(missing_field("auto_start"));
    if (!minimize_to_tray) return std::unexpected(missing_field("minimize_to_tray"));
  } else if (*shape == Shape::Seq) {
    auto count = s.for_each_element([&](std::size_t i, S& v) -> Result<void> {
      switch (i) {
        case 0:
          return read_string_into(v, server_url, "server_url");
        case 1:
          return read_string_into(v, token, "token");
        case 2:
          return read_tokens_into(v, tokens, "tokens");
        case 3:
          return read_bool_into(v, auto_start, "auto_start");
        case 4:
          return read_bool_into(v, minimize_to_tray, "minimize_to_tray");
        default:
          return v.skip();
      }
    });
    if (!count) return std::unexpected(count.error());
    // token and tokens have defaults, but auto_start and minimize_to_tray come after them, so
    // any array shorter than five values lacks a required one.
    if (*count < 5) return std::unexpected(invalid_length(*count, kConfigSeq));
    // Too many values are reported only after all of them have been read, as in read_entry.
    if (*count > 5) return std::unexpected(invalid_length(*count, kFewer));
  } else {
    return std::unexpected(s.invalid_type_here(kConfigStruct));
  }
  // Starts from the defaults and overwrites each field. The three required slots are known to be
  // set on both accepted paths.
  AppConfig config;
  config.server_url = std::move(*server_url);
  config.token = token ? std::move(*token) : std::string();
  config.tokens = tokens ? std::move(*tokens) : std::vector<TokenEntry>{};
  config.auto_start = *auto_start;
  config.minimize_to_tray = *minimize_to_tray;
  return config;
}

// ----- writing ----------------------------------------------------------------------------

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// Writes an entry as compact JSON with keys in field order, with the token in the clear.
void append_entry_compact(std::string& out, const TokenEntry& entry) {
  out += "{\"id\":";
  append_json_string(out, entry.id);
  out += ",\"label\":";
  append_json_string(out, entry.label);
  out += ",\"token\":";
  append_json_string(out, entry.token);
  out += ",\"enabled\":";
  append_bool(out, entry.enabled);
  out += '}';
}

}  // namespace

std::expected<AppConfig, std::string> AppConfig::from_json(std::string_view text) {
  TextSource source(text);
  // The whole text is checked as UTF-8 before parsing, so a bad byte anywhere is reported at its
  // byte offset ahead of any syntax error, even one that comes earlier.
  if (const std::size_t valid = valid_utf8_prefix(text); valid != text.size()) {
    return std::unexpected(source.error_at("invalid unicode code point", valid));
  }
  auto config = read_config(source);
  if (!config) return config;
  // Anything but whitespace after the record fails the read, even when the record itself was read
  // correctly.
  if (auto end = source.finish(); !end) return std::unexpected(end.error());
  return config;
}

// The value has already been parsed, so there is no UTF-8 check and no trailing-text check; only
// the record's shape and types are checked.
std::expected<AppConfig, std::string> AppConfig::from_json(const boost::json::value& value) {
  ValueSource source(value);
  return read_config(source);
}

std::string TokenEntry::to_json() const {
  std::string out;
  append_entry_compact(out, *this);
  return out;
}

// Compact form of the record without the legacy token field. Each entry's token is written in the
// clear.
std::string AppConfig::to_json() const {
  std::string out = "{\"server_url\":";
  append_json_string(out, server_url);
  out += ",\"tokens\":[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ',';
    append_entry_compact(out, tokens[i]);
  }
  out += "],\"auto_start\":";
  append_bool(out, auto_start);
  out += ",\"minimize_to_tray\":";
  append_bool(out, minimize_to_tray);
  out += '}';
  return out;
}

// Writes the record as indented JSON with two spaces per level. Each entry's token value is taken
// from stored_tokens at the same index rather than from the entry; entries beyond the end of
// stored_tokens get an empty string. The legacy token is not written.
std::string config_file_text(const AppConfig& config,
                             const std::vector<std::string>& stored_tokens) {
  std::string out = "{\n  \"server_url\": ";
  append_json_string(out, config.server_url);
  out += ",\n  \"tokens\": ";
  // An empty list is written as [] on one line, not as an opened and closed block.
  if (config.tokens.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < config.tokens.size(); ++i) {
      const TokenEntry& entry = config.tokens[i];
      out += "    {\n      \"id\": ";
      append_json_string(out, entry.id);
      out += ",\n      \"label\": ";
      append_json_string(out, entry.label);
      out += ",\n      \"token\": ";
      append_json_string(out, i < stored_tokens.size() ? stored_tokens[i] : std::string());
      out += ",\n      \"enabled\": ";
      append_bool(out, entry.enabled);
      // Every entry but the last is followed by a comma, so the output stays valid JSON.
      out += i + 1 < config.tokens.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += ",\n  \"auto_start\": ";
  append_bool(out, config.auto_start);
  out += ",\n  \"minimize_to_tray\": ";
  append_bool(out, config.minimize_to_tray);
  out += "\n}";
  return out;
}

}  // namespace quorvane::core
