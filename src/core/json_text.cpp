/*
 * Delegates quoting and escaping to Boost.JSON's string serializer.
 */
#include "core/json_text.hpp"

#include <boost/json/serialize.hpp>

namespace quorvane::core {

std::string json_string(std::string_view text) { return boost::json::serialize(text); }

}  // namespace quorvane::core
