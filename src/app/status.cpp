/*
 * Turns the status structs into JSON objects for the status view. AppStatus::to_json writes the
 * totals, then one object for each connection and each history entry. The connection objects come
 * from the same connection_object that ConnectionStatus::to_json returns. Absent optional texts
 * become JSON null instead of being left out, so every key is always present.
 */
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
  o["connect_error"] = text_or_null(c.connect_error);
  return o;
}

boost::json::object history_object(const network::HistoryEntry& e) {
  boost::json::object o;
  // The key is "id", although the field is job_id.
  o["id"] = e.job_id;
  o["title"] = e.title;
  o["printer"] = e.printer;
  o["type"] = e.type;
  o["time"] = e.time;
  // The state is written as its name text from network::state_name, not as a number.
  o["status"] = network::state_name(e.state);
  o["error"] = text_or_null(e.error);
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
  boost::json::array jobs;
  for (const auto& e : history) jobs.push_back(history_object(e));
  o["history"] = std::move(jobs);
  return o;
}

}  // namespace quorvane::app
