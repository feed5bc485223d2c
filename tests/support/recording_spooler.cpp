/*
 * Fakes a print spooler for tests: each call is appended, in order, to calls_ under mutex_, and
 * its outcome comes from a SpoolerBehaviour set beforehand. open_printer hands out handles that
 * close_printer checks off against open_, so leftover or unknown handles show in open_handles()
 * and bad_closes(). Successful writes collect their bytes in written_.
 */
#include "support/recording_spooler.hpp"

#include <algorithm>

namespace quorvane::testing {

RecordingSpooler::RecordingSpooler(SpoolerBehaviour behaviour) : behaviour_(std::move(behaviour)) {}

// Logs the call even when it is told to fail, so a test sees the attempt; the result is just the
// negated flag.
bool RecordingSpooler::record(std::string op, platform::PrinterHandle printer, bool fail,
                              std::string text, std::size_t size) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(op), std::move(text), static_cast<std::uint64_t>(printer), size});
  return !fail;
}

std::expected<platform::SpoolerPrinters, platform::EnumPrintersError>
RecordingSpooler::enum_printers() {
  record("enum_printers", platform::PrinterHandle{}, false);
  if (behaviour_.enum_error) return std::unexpected(*behaviour_.enum_error);
  return behaviour_.printers;
}

std::expected<platform::PrinterHandle, std::string> RecordingSpooler::open_printer(
    std::string_view printer_name) {
  std::lock_guard lock(mutex_);
  // A failed open logs handle 0 and leaves open_ unchanged, so no close is owed for it.
  if (behaviour_.open_error) {
    calls_.push_back({"open_printer", std::string(printer_name), 0, 0});
    return std::unexpected(*behaviour_.open_error);
  }
  // Handles count up and are never reused, not even after clear().
  const std::uint64_t handle = next_handle_++;
  open_.push_back(handle);
  calls_.push_back({"open_printer", std::string(printer_name), handle, 0});
  return static_cast<platform::PrinterHandle>(handle);
}

bool RecordingSpooler::start_doc(platform::PrinterHandle printer, std::string_view doc_name) {
  return record("start_doc", printer, behaviour_.fail_start_doc, std::string(doc_name));
}

bool RecordingSpooler::start_page(platform::PrinterHandle printer) {
  return record("start_page", printer, behaviour_.fail_start_page);
}

bool RecordingSpooler::write(platform::PrinterHandle printer, std::span<const std::uint8_t> data,
                             std::uint32_t& written) {
  const bool ok = record("write", printer, behaviour_.fail_write, {}, data.size());
  // Only successful writes keep their bytes; the lock is taken again because record has already
  // released it.
  if (ok) {
    std::lock_guard lock(mutex_);
    written_.insert(written_.end(), data.begin(), data.end());
  }
  // A set behaviour_.written wins either way: written = 3 on a 10-byte success reports 3, a short
  // write.
  written = behaviour_.written.value_or(ok ? static_cast<std::uint32_t>(data.size()) : 0);
  return ok;
}

bool RecordingSpooler::end_page(platform::PrinterHandle printer) {
  return record("end_page", printer, behaviour_.fail_end_page);
}

bool RecordingSpooler::end_doc(platform::PrinterHandle printer) {
  return record("end_doc", printer, behaviour_.fail_end_doc);
}

bool RecordingSpooler::close_printer(platform::PrinterHandle printer) {
  std::lock_guard lock(mutex_);
  const auto value = static_cast<std::uint64_t>(printer);
  // Logged and checked off even when fail_close is set; a second close of the same handle finds
  // nothing and counts as bad.
  calls_.push_back({"close_printer", {}, value, 0});
  auto it = std::find(open_.begin(), open_.end(), value);
  if (it == open_.end()) {
    ++bad_closes_;
  } else {
    open_.erase(it);
  }
  return !behaviour_.fail_close;
}

std::string RecordingSpooler::error_text(platform::PrinterHandle) {
  std::lock_guard lock(mutex_);
  return behaviour_.error_text;
}

std::vector<SpoolerCall> RecordingSpooler::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingSpooler::ops() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ops;
  for (const auto& call : calls_) ops.push_back(call.op);
  return ops;
}

std::vector<std::uint8_t> RecordingSpooler::written_bytes() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::size_t RecordingSpooler::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t RecordingSpooler::bad_closes() const {
  std::lock_guard lock(mutex_);
  return bad_closes_;
}

// Open handles, bad closes and the next handle survive a clear.
void RecordingSpooler::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  written_.clear();
}

}  // namespace quorvane::testing
