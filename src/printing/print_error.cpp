/*
 * Formats a PrintError for people and for logs: the kind picks a fixed prefix or name, and the
 * text follows as given or quoted.
 */
#include "printing/print_error.hpp"

#include <fmt/format.h>

namespace quorvane::printing {

std::string PrintError::display() const {
  return fmt::format("{}{}",
                     kind == Kind::SpoolerError ? "Spooler error: " : "Decode error: ", text);
}

std::string PrintError::debug() const {
  return fmt::format("{}({})", kind == Kind::SpoolerError ? "SpoolerError" : "DecodeError",
                     core::debug_quoted(text));
}

}  // namespace quorvane::printing
