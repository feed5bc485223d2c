#pragma once
// One print job as the cloud service delivers it in a poll reply.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvane::network {

struct PollJob {
  std::string id;
  std::string title;
  std::optional<std::string> printerName;
  std::string contentType;
  std::optional<std::string> contentBase64;
  std::uint64_t contentSizeBytes = 0;
  std::uint32_t copies = 1;
  std::string documentType;

  // Object form or the eight-element array form; the error says what made it no job.
  static std::expected<PollJob, std::string> read(const boost::json::value& value);
  static std::optional<PollJob> from_json(const boost::json::value& value);
  // The id of something that was meant to be a job, when it has a readable one.
  static std::optional<std::string> id_of(const boost::json::value& value);

  bool operator==(const PollJob&) const = default;
};

}  // namespace quorvane::network
