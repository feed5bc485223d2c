#pragma once
// The installed printers, classified.

#include <expected>
#include <string>
#include <vector>

#include "printing/backends.hpp"
#include "printing/printer.hpp"

namespace quorvane::printing {

// Never fails: a failed enumeration gives an empty list and a log line.
std::vector<Printer> list_printers(const Backends& backends);

// The same, except that a spooler that does not answer is an error with the spooler's text
// (also logged), so that a caller can tell "no printer" from "no print system".
std::expected<std::vector<Printer>, std::string> list_reachable_printers(const Backends& backends);

}  // namespace quorvane::printing
