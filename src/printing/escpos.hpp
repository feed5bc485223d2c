#pragma once
// Receipt data in the ESC/POS command language as plain text lines, and the page layout those
// lines are printed in (escpos_print.hpp). Pure: no device context here.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::printing {

// Text lines in one buffer: the characters of all lines one after another, and where each line
// ends. A receipt of millions of short (or empty) lines costs one offset per line, not one heap
// string.
class EscposLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return (*lines_)[index_]; }
    std::string_view operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++index_;
      return old;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      auto old = *this;
      --index_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class EscposLines;
    const_iterator(const EscposLines* lines, std::size_t index) : lines_(lines), index_(index) {}
    const EscposLines* lines_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  EscposLines() = default;
  // From lines held as strings, for callers that have few of them.
  EscposLines(const std::vector<std::string>& lines);  // NOLINT(google-explicit-constructor)
  EscposLines(std::initializer_list<std::string_view> lines);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ends_.size()}; }

  // Adds to the line being gathered; end_line() closes it, empty or not.
  void append(std::string_view characters) { text_.append(characters); }
  void end_line() { ends_.push_back(text_.size()); }
  // Whether anything was appended since the last end_line().
  bool has_open_line() const { return text_.size() > (ends_.empty() ? 0 : ends_.back()); }
  void drop_trailing_empty_lines();

  friend bool operator==(const EscposLines& a, const EscposLines& b) {
    return a.text_ == b.text_ && a.ends_ == b.ends_;
  }
  friend bool operator==(const EscposLines& a, const std::vector<std::string>& b);

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// One pass over the bytes: commands are skipped by their own lengths, images and barcodes with
// their data; printable ASCII is kept, and so are the bytes 0x80 to 0xFF as the characters of
// the table ESC t chose, or, without one, valid two- and three-byte UTF-8 characters. A byte
// that starts no character is dropped alone. LF ends a line; trailing empty lines are dropped.
// Never fails.
EscposLines parse_escpos_lines(std::span<const std::uint8_t> data);

// Device-pixel layout of the text, all from the vertical resolution so the printout has the same
// physical size on every printer: 10 pt characters, lines 1.3 characters apart, 15 pt margins.
struct EscposLayout {
  std::int32_t char_h = 0;
  std::int32_t line_h = 0;
  std::int32_t margin = 0;
  std::int32_t lines_per_page = 0;

  bool operator==(const EscposLayout&) const = default;
};

// The smallest vertical resolution that gives a non-zero line height.
inline constexpr std::int32_t kMinEscposDpi = 8;

// nullopt below kMinEscposDpi, where the line height would be 0.
std::optional<EscposLayout> escpos_layout(std::int32_t dpi_y, std::int32_t page_h);
// The same with characters char_h pixels high (at least 1), lines 1.3 of them apart.
EscposLayout escpos_layout(std::int32_t dpi_y, std::int32_t page_h, std::int32_t char_h);

// The line with the most characters, the widest in a monospaced font; empty for no lines.
std::string_view widest_escpos_line(const EscposLines& lines);

// The character height that lets a line fit the room to the right of the margin: char_h (the
// 10 pt height) when the line is width pixels wide there and fits, else char_h shrunk in
// proportion, but never below 6 pt; lines wider than that run over. A width of 0 (unknown)
// or a room of 0 or less keeps char_h.
std::int32_t fitted_escpos_char_height(std::int32_t dpi_y, std::int32_t char_h, std::int32_t width,
                                       std::int32_t room);

}  // namespace quorvane::printing
