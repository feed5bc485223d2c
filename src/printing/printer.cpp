#include "printing/printer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace quorvane::printing {

std::string Printer::to_json() const {
  boost::json::object caps;
  caps["pdf"] = capabilities.pdf;
  caps["zpl"] = capabilities.zpl;
  caps["escpos"] = capabilities.escpos;
  caps["raw"] = capabilities.raw;
  caps["dpi"] = capabilities.dpi;
  boost::json::object object;
  object["name"] = name;
  object["driver"] = driver;
  object["port"] = port;
  object["is_default"] = is_default;
  object["is_network"] = is_network;
  object["capabilities"] = std::move(caps);
  return boost::json::serialize(object);
}

}  // namespace quorvane::printing
