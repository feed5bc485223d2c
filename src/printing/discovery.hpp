#pragma once
// The installed printers, classified.

#include <vector>

#include "printing/backends.hpp"
#include "printing/printer.hpp"

namespace quorvane::printing {

// Never fails: a failed enumeration gives an empty list and a log line.
std::vector<Printer> list_printers(const Backends& backends);

}  // namespace quorvane::printing
