#include "core/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quorvane::core {

std::string new_uuid_v4() {
  // Every UUID's bits come from the operating system's entropy; it throws when the system
  // cannot give any, which no caller could recover from.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace quorvane::core
