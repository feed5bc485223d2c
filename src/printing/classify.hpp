#pragma once
// The pure half of printer discovery: a spooler's entry becomes a Printer record. Nothing here
// calls the spooler; the rules are those of the spooler listing (network by port or attribute bit,
// thermal by name words or a ZPL driver).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spooler.hpp"
#include "printing/printer.hpp"

namespace quorvane::printing {

// A share path (two leading backslashes), an "IP_" or "WSD" port, or the network attribute.
bool is_network_printer(std::string_view port, std::uint32_t attributes);

// "zebra", "dymo", "brother", "tsc" or "thermal" anywhere in the name, or "zpl" in the driver,
// letter case ignored.
bool is_thermal_printer(std::string_view name, std::string_view driver);

// A raw-only queue prints the device's own languages and no drawn page: no PDF.
PrinterCapabilities capabilities_for(bool thermal, bool raw_only = false);

// default_name: the default printer's name, when there is one; compared byte for byte.
Printer classify_printer(const platform::SpoolerPrinter& entry,
                         const std::optional<std::string>& default_name);

}  // namespace quorvane::printing
