#pragma once
// A JSON reader for records whose error texts are fixed to the letter. A record's reader is
// written once, as a template over the source, and runs on JSON text (TextSource) or on a parsed
// boost::json::value (ValueSource). Both sources offer the same members:
//
//   shape()                      Map, Seq or Other: what the value at hand is
//   read_string(expected), read_bool(expected)
//   invalid_type_here(expected)  "invalid type: <what was found>, expected <expected>"
//   skip()                       consumes the value at hand
//   for_each_member(f)           f(key, source) at each member's value; f consumes the value
//   for_each_element(f)          f(index, source) at each element; returns the element count
//
// The text source walks the input in document order and stops at the first problem, so the
// error named is the first one a reader going from left to right meets; every syntax error
// carries its line and column. Nesting deeper than 128 is an error. A tracing text source also
// notes where the first error arose: the member path ("tokens[0].enabled") and the byte offset.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::core::json_reader {

template <class T>
using Result = std::expected<T, std::string>;

enum class Shape { Map, Seq, Other };

std::string invalid_type(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t n, std::string_view expected);

// What a type error says it found in a parsed value: the kind alone, with every number a
// "number"; the kind with "integer" and "floating point" told apart; or the kind with the value
// ("boolean `true`", "integer `5`", "string \"a\"").
enum class Found { Kind, NumberKind, Value };
std::string describe(const boost::json::value& v, Found detail);

class TextSource {
 public:
  explicit TextSource(std::string_view in, bool trace = false) : in_(in), trace_(trace) {}

  // "<what> at line L column C" for the byte offset at.
  std::string error_at(std::string_view what, std::size_t at) const;
  // Line and column (both from 1) of the byte offset at.
  std::pair<std::size_t, std::size_t> line_column(std::size_t at) const;

  // Where the first error arose, when tracing: the member path and the byte offset. An error
  // made by the record's reader after a value was read (a missing field) is placed by the
  // member or element that was being read, or by note_error() at the top.
  struct Where {
    std::string path;
    std::size_t at = 0;
  };
  const std::optional<Where>& where() const { return where_; }
  // Places an error found by the caller at the last character read.
  void note_error() const { mark(pos_ > 0 ? pos_ - 1 : 0); }

  Result<Shape> shape();
  Result<std::string> read_string(std::string_view expected);
  Result<bool> read_bool(std::string_view expected);
  // The type error for the value at the current position; a syntax error met while reading that
  // value takes its place.
  std::string invalid_type_here(std::string_view expected);
  Result<void> skip();
  template <class F>
  Result<void> for_each_member(F&& f);
  template <class F>
  Result<std::size_t> for_each_element(F&& f);
  // Only whitespace may follow the value read.
  Result<void> finish();

 private:
  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= in_.size(); }
  char cur() const { return in_[pos_]; }
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(error_at(what, pos_));
  }
  void mark(std::size_t at) const;
  // Entered before a member's or element's value is read, left after it, when tracing.
  void enter(std::string segment);
  void leave(bool failed, std::size_t value_at);
  void skip_ws();
  // After a member or an element: true past a ',' (another one follows), false past the closing
  // bracket (the container is left).
  Result<bool> after_item(char close, std::string_view eof_error, std::string_view other_error);
  Result<void> literal(std::string_view word);
  Result<std::uint32_t> hex4();
  // After the opening quote; consumes the closing one.
  Result<std::string> string_body();
  // Consumes a number, checking only its form.
  Result<void> scan_number();
  // Reads a number and returns its description ("integer `5`", "floating point `1.5`").
  Result<std::string> number();
  // Whether an out-of-range decimal number is too large (rather than too small).
  static bool overflows(std::string_view text);

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool trace_ = false;
  std::vector<std::string> path_;
  mutable std::optional<Where> where_;
};

class ValueSource {
 public:
  explicit ValueSource(const boost::json::value& v) : v_(&v) {}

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
  std::string invalid_type_here(std::string_view expected) const;
  Result<void> skip() const { return {}; }
  template <class F>
  Result<void> for_each_member(F&& f) const;
  template <class F>
  Result<std::size_t> for_each_element(F&& f) const;

 private:
  const boost::json::value* v_;
};

template <class F>
Result<void> TextSource::for_each_member(F&& f) {
  skip_ws();
  ++pos_;  // '{', checked by the caller through shape()
  if (++depth_ > kMaxDepth) return std::unexpected(error_at("recursion limit exceeded", pos_ - 1));
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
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
    if (trace_) {
      skip_ws();
      const std::size_t value_at = pos_;
      enter(path_.empty() ? *key : "." + *key);
      auto r = f(std::string_view(*key), *this);
      leave(!r, value_at);
      if (!r) return r;
    } else if (auto r = f(std::string_view(*key), *this); !r) {
      return r;
    }
    auto more = after_item('}', "EOF while parsing an object", "expected `,` or `}`");
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

template <class F>
Result<std::size_t> TextSource::for_each_element(F&& f) {
  skip_ws();
  ++pos_;  // '['
  if (++depth_ > kMaxDepth) return std::unexpected(error_at("recursion limit exceeded", pos_ - 1));
  skip_ws();
  if (at_end()) return fail("EOF while parsing a list");
  std::size_t count = 0;
  if (cur() == ']') {
    ++pos_;
    --depth_;
    return count;
  }
  for (;;) {
    if (trace_) {
      skip_ws();
      const std::size_t value_at = pos_;
      enter("[" + std::to_string(count) + "]");
      auto r = f(count, *this);
      leave(!r, value_at);
      if (!r) return std::unexpected(r.error());
    } else if (auto r = f(count, *this); !r) {
      return std::unexpected(r.error());
    }
    ++count;
    auto more = after_item(']', "EOF while parsing a list", "expected `,` or `]`");
    if (!more) return std::unexpected(more.error());
    if (!*more) return count;
  }
}

template <class F>
Result<void> ValueSource::for_each_member(F&& f) const {
  for (const auto& member : v_->get_object()) {
    ValueSource value(member.value());
    const auto key = member.key();
    if (auto r = f(std::string_view(key.data(), key.size()), value); !r) return r;
  }
  return {};
}

template <class F>
Result<std::size_t> ValueSource::for_each_element(F&& f) const {
  const auto& array = v_->get_array();
  for (std::size_t i = 0; i < array.size(); ++i) {
    ValueSource element(array[i]);
    if (auto r = f(i, element); !r) return std::unexpected(r.error());
  }
  return array.size();
}

}  // namespace quorvane::core::json_reader
