#pragma once
// The print spooler on CUPS: destinations in cupsGetDests2 order, printer-make-and-model as the
// driver, device-uri as the port, the network bit for remote queues and network device URIs;
// raw jobs as one application/vnd.cups-raw document titled with the document name.

#include <memory>

#include "platform/spooler.hpp"

namespace quorvane::platform {

std::shared_ptr<Spooler> make_cups_spooler();

}  // namespace quorvane::platform
