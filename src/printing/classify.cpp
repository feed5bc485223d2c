#include "printing/classify.hpp"

#include <array>

namespace quorvane::printing {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only the letters of the words matter: no character outside ASCII lower-cases to one of
// a b c d e h l m o p r s t y z (the full mapping adds only 'i' from U+0130 and 'k' from
// U+212A), so an ASCII mapping finds exactly what a full Unicode mapping finds.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (n < length && i + n < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + n]);
      const bool ok = n == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      if (!ok) break;
      ++n;
    }
    if (n == length) {
      out.append(text.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

bool is_network_printer(std::string_view port, std::uint32_t attributes) {
  if (port.size() >= 2 && port[0] == '\\' && port[1] == '\\') return true;
  if (port.find("IP_") != std::string_view::npos) return true;
  if (port.find("WSD") != std::string_view::npos) return true;
  return (attributes & kAttributeNetwork) != 0;
}

bool is_thermal_printer(std::string_view name, std::string_view driver) {
  static constexpr std::array<std::string_view, 5> kWords = {"zebra", "dymo", "brother", "tsc",
                                                             "thermal"};
  const std::string lower_name = ascii_lower(name);
  for (std::string_view word : kWords) {
    if (lower_name.find(word) != std::string::npos) return true;
  }
  return ascii_lower(driver).find("zpl") != std::string::npos;
}

PrinterCapabilities capabilities_for(bool thermal) {
  PrinterCapabilities caps;
  caps.pdf = true;
  caps.raw = true;
  caps.zpl = thermal;
  caps.escpos = thermal;
  caps.dpi = thermal ? 203 : 300;
  return caps;
}

Printer classify_printer(const RawPrinterEntry& entry,
                         const std::optional<std::string>& default_name) {
  Printer printer;
  printer.name = utf8_lossy(entry.name.value_or(""));
  printer.driver = utf8_lossy(entry.driver.value_or(""));
  printer.port = utf8_lossy(entry.port.value_or(""));
  printer.is_network = is_network_printer(printer.port, entry.attributes);
  printer.capabilities = capabilities_for(is_thermal_printer(printer.name, printer.driver));
  printer.is_default = default_name.has_value() && utf8_lossy(*default_name) == printer.name;
  return printer;
}

}  // namespace quorvane::printing
