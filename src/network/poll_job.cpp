/*
 * Parses a print job from JSON, given either as an object keyed by field name or as an 8-element
 * array in kFields order. Both forms go through read_field, which picks the PollJob member by
 * field name and kind and checks the JSON type; the first failure returns a message naming the
 * field. read() returns that message, from_json() drops it, and id_of() extracts only the id.
 */
#include "network/poll_job.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"

namespace quorvane::network {
namespace {

namespace json = boost::json;

bool read_text(const json::value& value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

// null clears the optional, a string sets it, and anything else fails.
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
    // A value above T's maximum is refused rather than truncated.
    if (value.as_uint64() > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value.as_uint64());
    return true;
  }
  if (value.is_int64()) {
    const std::int64_t n = value.as_int64();
    // Negative values fail; others are checked against T's maximum as in the uint64 case, so -1 is
    // refused.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n);
    return true;
  }
  return false;
}

std::string kind_of(const json::value& v) {
  return core::json_reader::describe(v, core::json_reader::Found::NumberKind);
}

std::string type_error(std::string_view field, const json::value& found,
                       std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field, kind_of(found), expected);
}

// Reads one field by its kind; the error names the field.
enum class Kind { Text, OptionalText, Size, Copies };

std::expected<void, std::string> read_field(PollJob& job, std::string_view field, Kind kind,
                                            const json::value& value) {
  bool ok = false;
  std::string_view expected;
  switch (kind) {
    case Kind::Text: {
      // Any Text field not named here lands in documentType; kFields gives Kind::Text only to
      // these four names.
      std::string* out = field == "id"            ? &job.id
                         : field == "title"       ? &job.title
                         : field == "contentType" ? &job.contentType
                                                  : &job.documentType;
      ok = read_text(value, *out);
      expected = "a string";
      break;
    }
    case Kind::OptionalText:
      // Any other OptionalText field writes contentBase64.
      ok = read_optional_text(value, field == "printerName" ? job.printerName : job.contentBase64);
      expected = "a string or null";
      break;
    case Kind::Size:
      ok = read_unsigned(value, job.contentSizeBytes);
      expected = "an unsigned integer";
      break;
    case Kind::Copies:
      ok = read_unsigned(value, job.copies);
      expected = "an unsigned 32-bit integer";
      break;
  }
  // For a title given as 5, the error reads "invalid type for `title`: " followed by the kind
  // described by the reader, then ", expected a string".
  if (!ok) return std::unexpected(type_error(field, value, expected));
  return {};
}

struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};

// In the order of the array form.
constexpr Field kFields[] = {
    {"id", Kind::Text, true},
    {"title", Kind::Text, true},
    {"printerName", Kind::OptionalText, false},
    {"contentType", Kind::Text, true},
    {"contentBase64", Kind::OptionalText, false},
    {"contentSizeBytes", Kind::Size, true},
    {"copies", Kind::Copies, false},
    {"documentType", Kind::Text, true},
};

std::expected<PollJob, std::string> from_object(const json::object& object) {
  PollJob job;
  // The reader keeps one member per key (the last one written), so each key is seen once.
  for (const auto& field : kFields) {
    const auto* value = object.if_contains(field.name);
    // A missing optional field keeps the PollJob default; a missing required one fails at the
    // first such field in kFields order.
    if (value == nullptr) {
      if (field.required) return std::unexpected(fmt::format("missing field `{}`", field.name));
      continue;
    }
    // The first failing field stops the read; fields already written go with the discarded local
    // job.
    if (auto read = read_field(job, field.name, field.kind, *value); !read) {
      return std::unexpected(read.error());
    }
  }
  return job;
}

std::expected<PollJob, std::string> from_array(const json::array& array) {
  // Every element is read, so optional fields must be present here: printerName and contentBase64
  // may be null, but copies must be an unsigned integer.
  if (array.size() != 8) {
    return std::unexpected(fmt::format("invalid length {}, expected 8 elements", array.size()));
  }
  PollJob job;
  for (std::size_t i = 0; i < 8; ++i) {
    if (auto read = read_field(job, kFields[i].name, kFields[i].kind, array[i]); !read) {
      return std::unexpected(read.error());
    }
  }
  return job;
}

}  // namespace

std::expected<PollJob, std::string> PollJob::read(const boost::json::value& value) {
  if (const auto* object = value.if_object()) return from_object(*object);
  if (const auto* array = value.if_array()) return from_array(*array);
  // A string, number, boolean or null fails, with its kind described.
  return std::unexpected(fmt::format("invalid type: {}, expected a job", kind_of(value)));
}

std::optional<PollJob> PollJob::from_json(const boost::json::value& value) {
  auto job = read(value);
  if (!job) return std::nullopt;
  return std::move(*job);
}

std::optional<std::string> PollJob::id_of(const boost::json::value& value) {
  const json::value* id = nullptr;
  if (const auto* object = value.if_object()) id = object->if_contains("id");
  // Takes an object's "id" member or an array's first element and requires only that it be a
  // string, so an id can come back for a job that read() refuses.
  if (const auto* array = value.if_array(); array && !array->empty()) id = &(*array)[0];
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

}  // namespace quorvane::network
