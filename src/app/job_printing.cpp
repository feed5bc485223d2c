#include "app/job_printing.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/job_journal.hpp"
#include "app/job_verdict.hpp"
#include "core/base64.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "platform/cups_client.hpp"
#include "platform/spooler.hpp"
#include "printing/document_file.hpp"

namespace quorvane::app {
namespace {

constexpr auto kTarget = core::log::target::kPoller;
// Text of up to this size is decoded where it is.
constexpr std::size_t kDecodeInPlace = 64 * 1024;

using printing::PrintError;

// Decodes the fetched text while it arrives and keeps the bytes in the job's document file, a
// block at a time. It runs on the HTTP engine thread; a block is a local file write.
class DecodingSink final : public network::ContentTextSink {
 public:
  explicit DecodingSink(printing::DocumentFile& file) : file_(file) {
    pending_.reserve(printing::kDocumentBlock + (64 << 10));
  }

  void begin() override {
    decoder_ = core::Base64Decoder();
    pending_.clear();
    if (write_error_ == 0) write_error_ = file_.clear();
  }
  bool append(std::string_view piece) override {
    if (write_error_ != 0) return false;
    decoder_.feed(piece, pending_);
    return pending_.size() < printing::kDocumentBlock || flush();
  }

  int write_error() const { return write_error_; }

  // After a complete reply: the whole text's decoding error, or the last bytes in the file.
  std::expected<void, PrintError> finish() {
    if (auto done = decoder_.finish(pending_); !done) {
      return std::unexpected(PrintError::decode(std::move(done.error())));
    }
    if (!flush()) return std::unexpected(write_failed());
    return {};
  }

  PrintError write_failed() const {
    return PrintError::spooler(fmt::format("Write: {}", core::io_error_text(write_error_)));
  }

 private:
  bool flush() {
    write_error_ = file_.append(pending_);
    pending_.clear();
    return write_error_ == 0;
  }

  printing::DocumentFile& file_;
  core::Base64Decoder decoder_;
  std::string pending_;
  int write_error_ = 0;
};

// The content of a job without inline content, fetched and decoded into a file as it arrives:
// the document is never in memory whatever its size.
async::Task<std::expected<printing::DocumentFile, PrintError>> fetch_document(
    const printing::Backends& backends, const network::PollJob& job,
    const network::ApiClient& client) {
  if (auto folder = printing::make_temp_folder(backends.temp_folder); !folder) {
    co_return std::unexpected(PrintError::spooler(std::move(folder.error())));
  }
  auto file = printing::DocumentFile::create(backends.temp_folder);
  if (!file) co_return std::unexpected(PrintError::spooler("Temp file: " + file.error()));
  DecodingSink sink(*file);
  auto fetched = co_await client.fetch_content_into(job.id, sink);
  if (sink.write_error() != 0) co_return std::unexpected(sink.write_failed());
  if (!fetched) {
    co_return std::unexpected(
        PrintError::spooler(fmt::format("Content fetch failed: {}", fetched.error().to_string())));
  }
  if (auto done = sink.finish(); !done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*file);
}

// The printer a job names, else the one it goes to for want of a name; logged once settled.
std::expected<std::string, printing::PrintError> settle_printer(const printing::Backends& backends,
                                                                const network::PollJob& job) {
  std::string printer;
  if (job.printerName && !job.printerName->empty()) {
    printer = *job.printerName;
  } else {
    auto chosen = printing::printer_for_unnamed_job(backends);
    if (!chosen) return std::unexpected(printing::PrintError::spooler(chosen.error()));
    printer = std::move(*chosen);
  }
  core::log::info(kTarget, "Drucke auf: {} ({})", printer, job.contentType);
  return printer;
}

// Calls print_copy once per copy, stopping at the first failure and when the loop stops; each
// copy waits for a busy or silent spooler. The jobs that the copies create at cupsd are noted
// in `submitted`.
async::Task<printing::PrintResult> print_copies(
    const std::function<printing::PrintResult()>& print_copy, std::uint32_t copies,
    network::SpoolerWait& wait, const std::shared_ptr<platform::cups::SubmittedJobs>& submitted) {
  const std::function<printing::PrintResult()> noted = [&print_copy, &submitted] {
    const platform::cups::SubmissionScope scope(submitted);
    return print_copy();
  };
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    if (copy > 0 && wait.stopping()) {
      co_return std::unexpected(PrintError::spooler(fmt::format(
          "Nach {} von {} Kopien abgebrochen: die Verbindung wurde beendet", copy, copies)));
    }
    auto result = co_await print_when_spooler_takes_it(noted, wait);
    if (!result) co_return result;
  }
  co_return printing::PrintResult{};
}

// More copies than the queue takes would print for hours (a count of 4294967295 for ever):
// such a job fails before its first copy.
async::Task<printing::PrintResult> check_copies(const printing::Backends& backends,
                                                const std::string& printer, std::uint32_t copies,
                                                network::SpoolerWait& wait) {
  // Every queue takes one copy: a single copy costs no question.
  if (copies <= 1 || !backends.spooler) co_return printing::PrintResult{};
  std::uint32_t most = platform::kDefaultMaxCopies;
  co_await wait.run_blocking([&] { most = backends.spooler->max_copies(printer); });
  if (copies <= most) co_return printing::PrintResult{};
  co_return std::unexpected(PrintError::spooler(
      fmt::format("Zu viele Kopien: {} angefordert, '{}' druckt höchstens {} je Auftrag", copies,
                  printer, most)));
}

template <class Document>
std::function<printing::PrintResult()> one_copy(const printing::Backends& backends,
                                                const std::string& printer,
                                                const network::PollJob& job,
                                                const Document& document) {
  return [&backends, &printer, &job, &document] {
    return printing::print_document(backends, printer, job.title, document, job.contentType);
  };
}

// The job's inline text decoded; the text, a third larger than the document, is let go.
std::expected<std::string, PrintError> decode_inline(network::PollJob& job) {
  auto decoded = core::base64_decode(*job.contentBase64);
  if (!decoded) return std::unexpected(PrintError::decode(decoded.error()));
  job.contentBase64.reset();
  return std::move(*decoded);
}

std::span<const std::uint8_t> bytes_of(const std::string& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

async::Task<printing::PrintResult> print_job(
    const printing::Backends& backends, network::PollJob& job, const network::ApiClient& client,
    network::SpoolerWait& wait, const std::shared_ptr<platform::cups::SubmittedJobs>& submitted) {
  const bool named = job.printerName && !job.printerName->empty();
  if (!named && job.contentBase64 && job.copies == 1) {
    // Choosing the printer, decoding and the first copy share one call on the blocking pool, in
    // that order: a hand-off for the choice alone would cost as much as the lookup.
    std::optional<std::string> printer;
    std::string decoded;
    const std::function<printing::PrintResult()> print_copy = [&]() -> printing::PrintResult {
      if (!printer) {
        auto settled = settle_printer(backends, job);
        if (!settled) return std::unexpected(std::move(settled.error()));
        auto bytes = decode_inline(job);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        decoded = std::move(*bytes);
        printer = std::move(*settled);
      }
      return printing::print_document(backends, *printer, job.title, bytes_of(decoded),
                                      job.contentType);
    };
    co_return co_await print_copies(print_copy, 1, wait, submitted);
  }

  std::expected<std::string, printing::PrintError> printer;
  if (named) {
    printer = settle_printer(backends, job);
  } else {
    // A cupsd that does not answer is waited for as it is for the printing.
    for (;;) {
      bool unanswered = false;
      co_await wait.run_blocking([&] {
        platform::cups::begin_attempt();
        printer = settle_printer(backends, job);
        unanswered = !printer && platform::cups::attempt().unanswered;
      });
      if (printer || !unanswered || !wait.waits_while_unanswered() || !co_await wait.pause()) break;
    }
  }
  if (!printer) co_return std::unexpected(std::move(printer.error()));
  if (auto allowed = co_await check_copies(backends, *printer, job.copies, wait); !allowed) {
    co_return allowed;
  }

  if (!job.contentBase64) {
    auto document = co_await fetch_document(backends, job, client);
    if (!document) co_return std::unexpected(std::move(document.error()));
    const auto print_copy = one_copy(backends, *printer, job, *document);
    co_return co_await print_copies(print_copy, job.copies, wait, submitted);
  }

  // Large documents decode off the async workers, like the printing itself; a small one
  // decodes in less time than the hand-off to the blocking pool takes.
  std::expected<std::string, PrintError> decoded;
  if (job.contentBase64->size() <= kDecodeInPlace) {
    decoded = decode_inline(job);
  } else {
    decoded = co_await async::run_blocking([&job] { return decode_inline(job); });
  }
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  const std::span<const std::uint8_t> bytes = bytes_of(*decoded);
  const auto print_copy = one_copy(backends, *printer, job, bytes);
  co_return co_await print_copies(print_copy, job.copies, wait, submitted);
}

}  // namespace

async::Task<printing::PrintResult> print_when_spooler_takes_it(
    const std::function<printing::PrintResult()>& print, network::SpoolerWait& wait) {
  for (;;) {
    printing::PrintResult result;
    bool unanswered = false;
    co_await wait.run_blocking([&] {
      platform::cups::begin_attempt();
      result = print();
      if (result) return;
      // Sent again only when cupsd cannot have the document: a job must never print twice.
      const auto met = platform::cups::attempt();
      unanswered = met.unanswered && !met.reached;
    });
    if (result) {
      wait.accepted();
      co_return result;
    }
    const bool again = result.error().busy || (unanswered && wait.waits_while_unanswered());
    if (!again || !co_await wait.pause()) co_return result;
  }
}

network::JobPrinter make_job_printer(printing::Backends backends,
                                     std::shared_ptr<JobJournal> journal) {
  return [backends = std::move(backends), journal = std::move(journal)](
             network::PollJob& job, const network::ApiClient& client, network::SpoolerWait& wait)
             -> async::Task<std::expected<network::PrintVerdict, std::string>> {
    auto submitted = std::make_shared<platform::cups::SubmittedJobs>();
    if (journal) journal->attach(job.id, submitted);
    printing::PrintResult printed;
    try {
      printed = co_await print_job(backends, job, client, wait, submitted);
    } catch (const std::exception& e) {
      printed = std::unexpected(printing::PrintError::spooler(e.what()));
    }
    if (!printed) co_return std::unexpected(printed.error().display());
    network::PrintVerdict verdict = [submitted]() -> async::Task<std::expected<void, std::string>> {
      auto heard = co_await follow_verdict(submitted);
      if (!heard) co_return std::unexpected(heard.error().display());
      co_return std::expected<void, std::string>{};
    };
    co_return verdict;
  };
}

}  // namespace quorvane::app
