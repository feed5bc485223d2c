#pragma once
// The error of every printing call.

#include <expected>
#include <string>
#include <string_view>

#include "core/debug_quoted.hpp"

namespace quorvane::printing {

struct PrintError {
  enum class Kind { SpoolerError, DecodeError };

  Kind kind = Kind::SpoolerError;
  std::string text;
  // The spooler turned the document away because it is busy or full: the same call may pass a
  // little later.
  bool busy = false;

  static PrintError spooler(std::string text) { return {Kind::SpoolerError, std::move(text)}; }
  static PrintError decode(std::string text) { return {Kind::DecodeError, std::move(text)}; }
  // A SpoolerError, busy as the spooler said.
  static PrintError spooler(std::string text, bool busy) {
    return {Kind::SpoolerError, std::move(text), busy};
  }

  // "Spooler error: {}" / "Decode error: {}": what the service and the user see.
  std::string display() const;
  // SpoolerError("...") with the text quoted: log lines only.
  std::string debug() const;

  bool operator==(const PrintError&) const = default;
};

using PrintResult = std::expected<void, PrintError>;

// A print error's text followed by the reason the spooler or the device gave, when it gave one.
inline std::string with_reason(std::string text, std::string_view reason) {
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

// The text of a drawing call that failed in the middle of a document. Once the document's bytes
// stopped reaching the spooler (reason not empty), that is why, whichever call noticed first.
inline std::string drawing_failure(std::string text, std::string_view printer_name,
                                   std::string_view spooler_reason) {
  if (spooler_reason.empty()) return text;
  std::string out(printer_name);
  out += ": ";
  out += spooler_reason;
  return out;
}

// Log lines quote the error text as every debug text of the program does.
inline std::string quoted(std::string_view text) { return core::debug_quoted(text); }

}  // namespace quorvane::printing
