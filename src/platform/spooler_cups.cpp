/*
 * Implements Spooler on the CUPS client: enum_printers turns one destination listing into
 * SpoolerPrinter entries, and each open_printer wraps a cups::CupsJob in an Open record kept in a
 * map under a fresh numeric handle. Every later call looks that record up by handle: start_doc
 * creates the job and starts one raw document, write streams bytes into it, end_doc finishes or
 * cancels it, and close_printer drops the record. start_page and end_page only check that a
 * document is running, since this spooler keeps no page boundaries. Each Open remembers the latest
 * error text and the busy and gone flags of start_doc for the query methods.
 */
#include "platform/spooler_cups.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/printer_attributes.hpp"
#include "platform/cups_client.hpp"

namespace quorvane::platform {
namespace {

// Network when the destination carries the remote type bit or its device URI is a network URI;
// raw-only when make-and-model equals the raw-queue model text. A local queue whose URI points
// over the network gets only the network bit.
std::uint32_t attributes_of(const cups::Destination& dest) {
  const bool network = (dest.printer_type & cups::kPrinterTypeRemote) != 0 ||
                       (dest.device_uri && cups::is_network_uri(*dest.device_uri));
  const bool raw_only = dest.make_and_model == cups::kRawQueueModel;
  return (network ? core::kPrinterAttributeNetwork : 0) |
         (raw_only ? core::kPrinterAttributeRawOnly : 0);
}

class CupsSpooler final : public Spooler {
 public:
  std::expected<SpoolerPrinters, EnumPrintersError> enum_printers() override {
    // One listing holds the sizes, the entries and the default at once: an empty answer is
    // both "nothing there" and "could not ask".
    cups::Destinations dests = cups::list_destinations();
    if (dests.unreachable) {
      return std::unexpected(
          EnumPrintersError{EnumPrintersError::Kind::Unreachable, std::move(*dests.unreachable)});
    }
    // An empty listing without an unreachable note becomes the default NoneOrSizingFailed error,
    // so success never carries an empty list.
    if (dests.list.empty()) return std::unexpected(EnumPrintersError{});
    SpoolerPrinters result;
    result.default_printer = std::move(dests.default_name);
    result.printers.reserve(dests.list.size());
    for (auto& dest : dests.list) {
      // Computed before the moves below, because attributes_of reads device_uri and
      // make_and_model, which the next line moves out of dest.
      const std::uint32_t attributes = attributes_of(dest);
      result.printers.push_back(SpoolerPrinter{std::move(dest.name), std::move(dest.make_and_model),
                                               std::move(dest.device_uri), attributes});
    }
    return result;
  }

  std::optional<std::string> default_printer() override { return cups::default_destination(); }

  std::uint32_t max_copies(std::string_view printer_name) override {
    return cups::max_copies(printer_name);
  }

  std::expected<PrinterHandle, std::string> open_printer(std::string_view printer_name) override {
    auto job = cups::CupsJob::open(printer_name);
    if (!job) return std::unexpected(job.error());
    // fetch_add returns the old value, so the first handle is 1 and 0 is never issued; the atomic
    // counter gives concurrent opens distinct handles before any lock is taken.
    const auto handle = static_cast<PrinterHandle>(next_handle_.fetch_add(1) + 1);
    std::lock_guard lock(mutex_);
    open_.emplace(handle, Open{std::move(*job)});
    return handle;
  }

  bool start_doc(PrinterHandle printer, std::string_view doc_name) override {
    Open* open = find(printer);
    if (!open || open->doc_started) return false;
    // Cleared first so that busy() speaks only of this attempt, not of an earlier refusal.
    open->busy = false;
    if (auto created = open->job->create(doc_name); !created) {
      open->busy = open->job->refused_busy();
      open->gone = open->job->queue_gone();
      return open->failed(created);
    }
    if (auto started = open->job->start_document(doc_name, cups::kFormatRaw); !started) {
      // A job that was created but could not take its document is cancelled rather than left in
      // the queue.
      open->job->cancel();
      return open->failed(started);
    }
    open->doc_started = true;
    return true;
  }

  bool start_page(PrinterHandle printer) override {
    const Open* open = find(printer);
    return open && open->doc_started;
  }

  bool write(PrinterHandle printer, std::span<const std::uint8_t> data,
             std::uint32_t& written) override {
    Open* open = find(printer);
    if (!open || !open->doc_started) return false;
    std::uint64_t taken = 0;
    const auto sent = open->job->write(data, taken);
    // The full 64-bit count is kept for end_doc's empty-document check, while the caller's counter
    // is clamped: 5,000,000,000 bytes taken reports 4294967295.
    open->written += taken;
    written = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(taken, std::numeric_limits<std::uint32_t>::max()));
    return sent ? true : open->failed(sent);
  }

  bool end_page(PrinterHandle printer) override {
    const Open* open = find(printer);
    return open && open->doc_started;
  }

  bool end_doc(PrinterHandle printer) override {
    Open* open = find(printer);
    if (!open || !open->doc_started) return false;
    // Cleared before finishing, so the handle no longer counts as inside a document whether finish
    // succeeds or not.
    open->doc_started = false;
    const auto finished = open->job->finish();
    if (finished) return true;
    // A refused document must not keep the job waiting in the queue.
    open->job->cancel();
    // cupsd refuses a document without bytes; with nothing to deliver, nothing was lost.
    return open->written == 0 || open->failed(finished);
  }

  bool close_printer(PrinterHandle printer) override {
    std::unique_ptr<cups::CupsJob> job;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(printer);
      if (it == open_.end()) return false;
      // The job is moved out under the lock and destroyed when this scope ends, so its teardown
      // runs without holding mutex_ against other handles.
      job = std::move(it->second.job);
      open_.erase(it);
    }
    return true;
  }

  std::string error_text(PrinterHandle printer) override {
    const Open* open = find(printer);
    return open ? open->error : std::string();
  }

  bool busy(PrinterHandle printer) override {
    const Open* open = find(printer);
    return open && open->busy;
  }

  bool printer_gone(PrinterHandle printer) override {
    const Open* open = find(printer);
    return open && open->gone;
  }

 private:
  struct Open {
    std::unique_ptr<cups::CupsJob> job;
    bool doc_started = false;
    std::uint64_t written = 0;
    std::string error{};  // of the latest failed call
    bool busy = false;    // the latest start_doc was refused for a busy or full cupsd
    bool gone = false;    // the latest start_doc found the queue deleted

    // Only called with a result that holds an error; records its text and returns false so callers
    // can return it directly.
    bool failed(const std::expected<void, std::string>& result) {
      error = result.error();
      return false;
    }
  };

  // The pointer outlives the lock; unordered_map keeps element addresses across inserts of other
  // keys, and it stays valid only because a handle is not closed while another thread uses it.
  Open* find(PrinterHandle printer) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(printer);
    return it == open_.end() ? nullptr : &it->second;
  }

  std::atomic<std::uint64_t> next_handle_{0};
  std::mutex mutex_;
  std::unordered_map<PrinterHandle, Open> open_;
};

}  // namespace

std::shared_ptr<Spooler> make_cups_spooler() { return std::make_shared<CupsSpooler>(); }

}  // namespace quorvane::platform
