/*
 * Opens a CupsJob on the queue and creates the job before returning a sink, so a refusal surfaces
 * as a SinkRefusal (flagged busy when cupsd was busy). The first write starts the PDF document,
 * every write streams into it, and finish ends it; a sink dropped unfinished cancels the job.
 */
#include "platform/cups_document_sink.hpp"

#include <utility>

#include "platform/cups_client.hpp"

namespace quorvane::platform {
namespace {

// The document goes to the queue as the job created at start_doc.
class CupsDocumentSink final : public DocumentSink {
 public:
  CupsDocumentSink(std::unique_ptr<cups::CupsJob> job, std::string_view doc_name)
      : job_(std::move(job)), doc_name_(doc_name) {}

  // Always positive: an id of 0 is reported as 1.
  int job_id() const override { return job_->job_id() > 0 ? job_->job_id() : 1; }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (!started_) {
      if (auto started = job_->start_document(doc_name_, cups::kFormatPdf); !started) {
        return started;
      }
      started_ = true;
    }
    std::uint64_t written = 0;
    // The byte count is not passed on; only success or failure is.
    return job_->write(bytes, written);
  }

  std::expected<void, std::string> finish() override {
    // With no write there is no document for cupsd to end.
    if (!started_) return std::unexpected(std::string("no document was started"));
    return job_->finish();
  }

 private:
  std::unique_ptr<cups::CupsJob> job_;  // cancelled when dropped unfinished
  std::string doc_name_;
  bool started_ = false;
};

}  // namespace

std::expected<std::unique_ptr<DocumentSink>, SinkRefusal> open_cups_document_sink(
    const std::string& queue, std::string_view doc_name) {
  auto job = cups::CupsJob::open(queue);
  if (!job) return std::unexpected(SinkRefusal(std::move(job.error())));
  if (auto created = (*job)->create(doc_name); !created) {
    return std::unexpected(SinkRefusal(std::move(created.error()), (*job)->refused_busy()));
  }
  return std::make_unique<CupsDocumentSink>(std::move(*job), doc_name);
}

}  // namespace quorvane::platform
