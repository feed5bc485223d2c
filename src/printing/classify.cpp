/*
 * Turns one spooler entry into a Printer record. The name, driver and port are decoded lossily as
 * UTF-8 first, and every test then runs on those decoded strings. The network flag comes from the
 * port's form or the attribute bit. The capabilities come from the thermal guess together with the
 * raw-only bit, and the default flag from comparing names.
 */
#include "printing/classify.hpp"

#include "core/ascii.hpp"
#include "core/printer_attributes.hpp"
#include "core/utf8.hpp"

namespace quorvane::printing {

bool is_network_printer(std::string_view port, std::uint32_t attributes) {
  if (port.size() >= 2 && port[0] == '\\' && port[1] == '\\') return true;
  if (port.find("IP_") != std::string_view::npos) return true;
  if (port.find("WSD") != std::string_view::npos) return true;
  return (attributes & core::kPrinterAttributeNetwork) != 0;
}

bool is_thermal_printer(std::string_view name, std::string_view driver) {
  return core::contains_any_ignoring_ascii_case(name,
                                                {"zebra", "dymo", "brother", "tsc", "thermal"}) ||
         core::contains_any_ignoring_ascii_case(driver, {"zpl"});
}

PrinterCapabilities capabilities_for(bool thermal, bool raw_only) {
  PrinterCapabilities caps;
  caps.pdf = !raw_only;
  caps.raw = true;
  // Example: a thermal queue that is not raw-only gets pdf, raw, zpl and escpos at 203 dpi; a
  // raw-only non-thermal queue gets raw, zpl and escpos with no pdf, at 300 dpi.
  caps.zpl = thermal || raw_only;
  caps.escpos = thermal || raw_only;
  caps.dpi = thermal ? 203 : 300;
  return caps;
}

Printer classify_printer(const platform::SpoolerPrinter& entry,
                         const std::optional<std::string>& default_name) {
  Printer printer;
  printer.name = core::utf8_lossy(entry.name.value_or(""));
  printer.driver = core::utf8_lossy(entry.driver.value_or(""));
  printer.port = core::utf8_lossy(entry.port.value_or(""));
  printer.is_network = is_network_printer(printer.port, entry.attributes);
  printer.capabilities = capabilities_for(is_thermal_printer(printer.name, printer.driver),
                                          (entry.attributes & core::kPrinterAttributeRawOnly) != 0);
  // The default name goes through the same utf8_lossy as the entry's name, so both sides of the
  // comparison are in the same decoded form.
  printer.is_default = default_name.has_value() && core::utf8_lossy(*default_name) == printer.name;
  return printer;
}

}  // namespace quorvane::printing
