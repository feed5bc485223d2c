#pragma once
// One installed printer as the spooler lists it, with its classification.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

namespace quorvane::printing {

struct PrinterCapabilities {
  bool pdf = true;
  bool zpl = false;
  bool escpos = false;
  bool raw = true;
  std::uint32_t dpi = 300;

  bool operator==(const PrinterCapabilities&) const = default;
};

struct Printer {
  std::string name;
  std::string driver;
  std::string port;
  bool is_default = false;
  bool is_network = false;
  PrinterCapabilities capabilities;

  // For the web UI: name, driver, port, is_default, is_network, capabilities.
  boost::json::object to_json() const;

  bool operator==(const Printer&) const = default;
};

}  // namespace quorvane::printing
