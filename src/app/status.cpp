#include "app/status.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorvane::app {
namespace {

boost::json::value text_or_null(const std::optional<std::string>& text) {
  if (text) return boost::json::value(*text);
  return nullptr;
}

boost::json::object connection_object(const ConnectionStatus& c) {
  boost::json::object o;
  o["token_id"] = c.token_id;
  o["label"] = c.label;
  o["connected"] = c.connected;
  o["polling"] = c.polling;
  o["jobs_completed"] = c.jobs_completed;
  o["jobs_failed"] = c.jobs_failed;
  o["last_poll_error"] = text_or_null(c.last_poll_error);
  o["last_answered_poll"] = text_or_null(c.last_answered_poll);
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
  o["last_poll"] = text_or_null(last_poll);
  boost::json::array list;
  for (const auto& c : connections) list.push_back(connection_object(c));
  o["connections"] = std::move(list);
  return o;
}

}  // namespace quorvane::app
