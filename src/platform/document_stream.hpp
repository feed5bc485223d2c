#pragma once
// A document's bytes on their way to its sink, gathered into chunks: the drawing code hands
// over bytes as they come, the sink sees a few large writes, and a page goes out when it ends.
//
// After a failed write the document is lost; the stream swallows what follows, so that drawing
// goes on and the caller ends its pages as usual, and says so through ok() and error().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/document_sink.hpp"

namespace quorvane::platform {

class DocumentStream {
 public:
  // Bytes handed to the sink at a time; a page is handed over when it ends, whatever its size.
  static constexpr std::size_t kChunk = 256 * 1024;

  // A new document into sink: what an earlier one left is forgotten.
  void open(std::unique_ptr<DocumentSink> sink);
  bool is_open() const { return sink_ != nullptr; }
  int job_id() const { return sink_->job_id(); }

  void emit(std::span<const std::uint8_t> bytes);
  void flush_if_full();
  // Hands over what is gathered: at a page's end.
  void flush();

  // Hands over the rest and completes the document. The sink goes either way; one that was not
  // finished takes its job with it.
  [[nodiscard]] std::expected<void, std::string> finish();
  // Drops the sink and the gathered bytes: the document is not printed.
  void discard();

  // False once a write failed; error() is the spooler's text then.
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  void flush(DocumentSink& sink);
  void write(DocumentSink& sink, std::span<const std::uint8_t> bytes);

  std::unique_ptr<DocumentSink> sink_;
  std::vector<std::uint8_t> out_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace quorvane::platform
