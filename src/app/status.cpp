#include "app/status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorvane::app {
namespace {

boost::json::object connection_object(const ConnectionStatus& c) {
  boost::json::object o;
  o["token_id"] = c.token_id;
  o["label"] = c.label;
  o["connected"] = c.connected;
  o["polling"] = c.polling;
  o["jobs_completed"] = c.jobs_completed;
  o["jobs_failed"] = c.jobs_failed;
  return o;
}

}  // namespace

boost::json::value ConnectionStatus::to_json() const { return connection_object(*this); }

boost::json::value AppStatus::to_json() const {
  boost::json::object o;
  o["connected"] = connected;
  o["polling"] = polling;
  o["jobs_completed"] = jobs_completed;
  o["jobs_failed"] = jobs_failed;
  if (last_poll) {
    o["last_poll"] = *last_poll;
  } else {
    o["last_poll"] = nullptr;
  }
  boost::json::array list;
  for (const auto& c : connections) list.push_back(connection_object(c));
  o["connections"] = std::move(list);
  return o;
}

}  // namespace quorvane::app
