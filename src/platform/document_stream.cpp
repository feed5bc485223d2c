/*
 * Gathers a document's bytes in out_ and hands them to the sink in large writes. The first failed
 * write latches failed_ and error_, and every later write is dropped. finish and discard both
 * release the sink, so is_open is false after either.
 */
#include "platform/document_stream.hpp"

#include <utility>

namespace quorvane::platform {

void DocumentStream::open(std::unique_ptr<DocumentSink> sink) {
  sink_ = std::move(sink);
  out_.clear();
  failed_ = false;
  error_.clear();
}

void DocumentStream::emit(std::span<const std::uint8_t> bytes) {
  // With 200 KiB gathered, 100 KiB more would reach kChunk: the 200 KiB go out and the 100 KiB
  // start the next chunk.
  if (out_.size() + bytes.size() < kChunk) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return;
  }
  flush();
  // A block of a chunk or more goes straight to the sink without being copied.
  if (bytes.size() >= kChunk) {
    write(*sink_, bytes);
  } else {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
}

void DocumentStream::flush_if_full() {
  if (out_.size() >= kChunk) flush();
}

void DocumentStream::flush() {
  if (sink_) flush(*sink_);
}

std::expected<void, std::string> DocumentStream::finish() {
  // The sink is moved out first so that the stream is closed whether or not finishing succeeds.
  std::unique_ptr<DocumentSink> sink = std::move(sink_);
  flush(*sink);
  if (failed_) return std::unexpected(error_);
  // A document refused at its end leaves a job that the sink's destructor cancels.
  return sink->finish();
}

void DocumentStream::discard() {
  sink_.reset();  // drops a job that was never handed over
  out_.clear();
}

void DocumentStream::flush(DocumentSink& sink) {
  if (out_.empty()) return;
  write(sink, out_);
  out_.clear();
}

void DocumentStream::write(DocumentSink& sink, std::span<const std::uint8_t> bytes) {
  // error_ keeps the text of the first failure.
  if (failed_) return;
  if (auto written = sink.write(bytes); !written) {
    failed_ = true;
    error_ = written.error();
  }
}

}  // namespace quorvane::platform
