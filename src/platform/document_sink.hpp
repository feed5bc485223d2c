#pragma once
// Where the documents of the cairo device contexts go: a job on a queue that exists from
// start_doc on and takes the document's bytes as its pages are finished.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Where one document goes: a job that exists from start_doc on.
class DocumentSink {
 public:
  // A document that was not finished is dropped together with its job.
  virtual ~DocumentSink() = default;
  virtual int job_id() const = 0;
  // The document's next bytes; the first call starts the document. Errors are the spooler's.
  [[nodiscard]] virtual std::expected<void, std::string> write(
      std::span<const std::uint8_t> bytes) = 0;
  // The document is complete: success when the queue took the job.
  [[nodiscard]] virtual std::expected<void, std::string> finish() = 0;
};

// Why the queue refused the job: the spooler's text, and whether it refused for being busy or
// full.
struct SinkRefusal {
  SinkRefusal(std::string why, bool refused_busy = false)  // NOLINT: a text alone is a refusal
      : text(std::move(why)), busy(refused_busy) {}
  std::string text;
  bool busy = false;
};

// Opens the sink for a document named doc_name.
using DocumentSinkOpener = std::function<std::expected<std::unique_ptr<DocumentSink>, SinkRefusal>(
    std::string_view doc_name)>;

}  // namespace quorvane::platform
