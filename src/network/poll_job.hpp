#pragma once
// One print job as the cloud service delivers it in a poll reply.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::net {

struct PollJob {
  std::string id;
  std::string title;
  std::optional<std::string> printerName;
  std::string contentType;
  std::optional<std::string> contentBase64;
  std::uint64_t contentSizeBytes = 0;
  std::uint32_t copies = 1;
  std::string documentType;

  // Object form or the eight-element array form; nullopt when the value is no job.
  static std::optional<PollJob> from_json(const boost::json::value& value);

  bool operator==(const PollJob&) const = default;
};

}  // namespace quorvane::net
