#pragma once
// A document sink on a CUPS queue: the job is created when the sink opens, so that a queue
// that refuses jobs fails before anything is drawn, and the document streams into it as PDF.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/document_sink.hpp"

namespace quorvane::platform {

[[nodiscard]] std::expected<std::unique_ptr<DocumentSink>, SinkRefusal> open_cups_document_sink(
    const std::string& queue, std::string_view doc_name);

}  // namespace quorvane::platform
