#include "network/poll_job.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>

namespace quorvane::net {
namespace {

namespace json = boost::json;

bool read_text(const json::value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

bool read_optional_text(const json::value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

// Integers only: the reader gives 2.0 and 1e3 the double kind, and those are refused.
template <class T>
bool read_unsigned(const json::value& value, T& out) {
  if (value.is_uint64()) {
    if (value.as_uint64() > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value.as_uint64());
    return true;
  }
  if (value.is_int64()) {
    const std::int64_t n = value.as_int64();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
  }
  return false;
}

std::optional<PollJob> from_object(const json::object& object) {
  PollJob job;
  bool has_id = false, has_title = false, has_content_type = false, has_size = false,
       has_document_type = false;
  // The reader keeps one member per key (the last one written), so each key is seen once.
  for (const auto& member : object) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    bool ok = true;
    if (key == "id") {
      ok = read_text(value, job.id);
      has_id = true;
    } else if (key == "title") {
      ok = read_text(value, job.title);
      has_title = true;
    } else if (key == "printerName") {
      ok = read_optional_text(value, job.printerName);
    } else if (key == "contentType") {
      ok = read_text(value, job.contentType);
      has_content_type = true;
    } else if (key == "contentBase64") {
      ok = read_optional_text(value, job.contentBase64);
    } else if (key == "contentSizeBytes") {
      ok = read_unsigned(value, job.contentSizeBytes);
      has_size = true;
    } else if (key == "copies") {
      ok = read_unsigned(value, job.copies);
    } else if (key == "documentType") {
      ok = read_text(value, job.documentType);
      has_document_type = true;
    }
    if (!ok) return std::nullopt;
  }
  if (!has_id || !has_title || !has_content_type || !has_size || !has_document_type) {
    return std::nullopt;
  }
  return job;
}

std::optional<PollJob> from_array(const json::array& array) {
  if (array.size() != 8) return std::nullopt;
  PollJob job;
  if (read_text(array[0], job.id) && read_text(array[1], job.title) &&
      read_optional_text(array[2], job.printerName) && read_text(array[3], job.contentType) &&
      read_optional_text(array[4], job.contentBase64) &&
      read_unsigned(array[5], job.contentSizeBytes) && read_unsigned(array[6], job.copies) &&
      read_text(array[7], job.documentType)) {
    return job;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PollJob> PollJob::from_json(const boost::json::value& value) {
  if (const auto* object = value.if_object()) return from_object(*object);
  if (const auto* array = value.if_array()) return from_array(*array);
  return std::nullopt;
}

}  // namespace quorvane::net
