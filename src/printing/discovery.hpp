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

// The printer for a job that names none: the default printer, else the first of the list. Only
// without a default is the whole list read. An error when the spooler does not answer (its
// text) or there is no printer at all ("Kein Drucker gefunden").
std::expected<std::string, std::string> printer_for_unnamed_job(const Backends& backends);

}  // namespace quorvane::printing
