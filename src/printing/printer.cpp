/*
 * Turns a Printer into a JSON object, with its own fields at top level and its capabilities nested
 * under one key.
 */
#include "printing/printer.hpp"

#include <boost/json/object.hpp>

namespace quorvane::printing {

// Every field is written, defaults included; dpi goes out as a number, the others as strings and
// booleans.
boost::json::object Printer::to_json() const {
  return {{"name", name},
          {"driver", driver},
          {"port", port},
          {"is_default", is_default},
          {"is_network", is_network},
          {"capabilities", boost::json::object{{"pdf", capabilities.pdf},
                                               {"zpl", capabilities.zpl},
                                               {"escpos", capabilities.escpos},
                                               {"raw", capabilities.raw},
                                               {"dpi", capabilities.dpi}}}};
}

}  // namespace quorvane::printing
