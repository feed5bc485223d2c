#pragma once
// Attribute bits of a printer as the spooler layer reports them and the printer classification
// reads them; both sides take the value from here.

#include <cstdint>

namespace quorvane::core {

// PRINTER_ATTRIBUTE_NETWORK: the printer is reached over the network.
inline constexpr std::uint32_t kPrinterAttributeNetwork = 0x10;
// PRINTER_ATTRIBUTE_RAW_ONLY: the queue has no driver and takes only data in the device's own
// language.
inline constexpr std::uint32_t kPrinterAttributeRawOnly = 0x1000;

}  // namespace quorvane::core
