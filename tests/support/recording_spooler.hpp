#pragma once
// A recording fake of platform::Spooler: every call lands in order in one list, and every call
// can be told to fail. Handles are counted so that a test can see that each opened printer was
// closed exactly once.
//
// Thread: all members may be called from several threads at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/spooler.hpp"

namespace quorvane::testing {

struct SpoolerCall {
  // "enum_printers", "open_printer", "start_doc", "start_page", "write", "end_page", "end_doc",
  // "close_printer"
  std::string op;
  std::string text;          // open_printer: printer name; start_doc: document name
  std::uint64_t handle = 0;  // the handle the call was made with (open_printer: the one returned)
  std::size_t size = 0;      // write: the byte count handed over

  bool operator==(const SpoolerCall&) const = default;
};

struct SpoolerBehaviour {
  // What enum_printers answers: the printers, or the error when set.
  platform::SpoolerPrinters printers;
  std::optional<platform::EnumPrintersError> enum_error;

  // open_printer fails with this system error text when set.
  std::optional<std::string> open_error;
  bool fail_start_doc = false;
  bool fail_start_page = false;
  bool fail_write = false;
  bool fail_end_page = false;
  bool fail_end_doc = false;
  bool fail_close = false;
  // What error_text answers for any handle.
  std::string error_text{};
  // The written count write reports; unset: every byte on success, 0 on failure.
  std::optional<std::uint32_t> written;
};

class RecordingSpooler final : public platform::Spooler {
 public:
  explicit RecordingSpooler(SpoolerBehaviour behaviour = {});

  std::expected<platform::SpoolerPrinters, platform::EnumPrintersError> enum_printers() override;
  std::expected<platform::PrinterHandle, std::string> open_printer(
      std::string_view printer_name) override;
  bool start_doc(platform::PrinterHandle printer, std::string_view doc_name) override;
  bool start_page(platform::PrinterHandle printer) override;
  bool write(platform::PrinterHandle printer, std::span<const std::uint8_t> data,
             std::uint32_t& written) override;
  bool end_page(platform::PrinterHandle printer) override;
  bool end_doc(platform::PrinterHandle printer) override;
  bool close_printer(platform::PrinterHandle printer) override;
  // A query, as GetLastError is: not recorded as a call.
  std::string error_text(platform::PrinterHandle printer) override;

  // Change before the calls that should see it.
  SpoolerBehaviour& behaviour() { return behaviour_; }

  std::vector<SpoolerCall> calls() const;
  std::vector<std::string> ops() const;
  // The bytes of every write, concatenated.
  std::vector<std::uint8_t> written_bytes() const;
  // Handles opened and not (yet) closed; a close of an unknown or closed handle counts in
  // bad_closes().
  std::size_t open_handles() const;
  std::size_t bad_closes() const;
  void clear();

 private:
  bool record(std::string op, platform::PrinterHandle printer, bool fail, std::string text = {},
              std::size_t size = 0);

  SpoolerBehaviour behaviour_;
  mutable std::mutex mutex_;
  std::vector<SpoolerCall> calls_;
  std::vector<std::uint8_t> written_;
  std::vector<std::uint64_t> open_;
  std::size_t bad_closes_ = 0;
  std::uint64_t next_handle_ = 0x100;
};

}  // namespace quorvane::testing
