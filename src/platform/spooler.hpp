#pragma once
// The print spooler as the printing code expects it: the installed printers with the user's
// default, and raw jobs made of open / start doc / start page / write / end page / end doc /
// close, each step able to fail on its own so that the caller can release exactly what it
// holds.
//
// Thread: an implementation may be called from several threads at once; a printer handle is
// used by one thread at a time and by no one after close().

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/printer_attributes.hpp"

namespace quorvane::platform {

// One printer as the spooler lists it. Texts are UTF-8 as the spooler gave them (not
// validated); a missing text is nullopt. attributes holds the bits of printer_attributes.hpp.
struct SpoolerPrinter {
  std::optional<std::string> name;
  std::optional<std::string> driver;
  std::optional<std::string> port;
  std::uint32_t attributes = 0;

  bool operator==(const SpoolerPrinter&) const = default;
};

struct SpoolerPrinters {
  std::vector<SpoolerPrinter> printers;  // in the spooler's order
  std::optional<std::string> default_printer;
};

struct EnumPrintersError {
  enum class Kind {
    // Nothing to list, or the spooler could not even say how much there is.
    NoneOrSizingFailed,
    // The spooler said there were printers but failed to hand them over.
    EnumerationFailed,
    // The spooler itself does not answer; text says so (the system error text).
    Unreachable,
  };
  Kind kind = Kind::NoneOrSizingFailed;
  std::string text{};

  bool operator==(const EnumPrintersError&) const = default;
};

// The most copies of one job that a printer takes when it names no limit (cupsd's MaxCopies
// default).
inline constexpr std::uint32_t kDefaultMaxCopies = 9999;

// An open printer; only meaningful to the spooler that returned it.
enum class PrinterHandle : std::uint64_t {};

class Spooler {
 public:
  virtual ~Spooler() = default;

  // The printers and the default printer of one snapshot. Never an empty list on success.
  [[nodiscard]] virtual std::expected<SpoolerPrinters, EnumPrintersError> enum_printers() = 0;
  // The user's default printer alone; nullopt when there is none or the spooler cannot say.
  // A spooler that can ask for it without listing every printer should.
  [[nodiscard]] virtual std::optional<std::string> default_printer() {
    auto listed = enum_printers();
    if (!listed) return std::nullopt;
    return std::move(listed->default_printer);
  }

  // On failure: the system error text ("message (0x%08X)").
  [[nodiscard]] virtual std::expected<PrinterHandle, std::string> open_printer(
      std::string_view printer_name) = 0;
  // A raw job (data passed unchanged) named doc_name. False when the printer refuses it.
  [[nodiscard]] virtual bool start_doc(PrinterHandle printer, std::string_view doc_name) = 0;
  [[nodiscard]] virtual bool start_page(PrinterHandle printer) = 0;
  // Adds the bytes to the job; written counts what the spooler took, also on failure.
  [[nodiscard]] virtual bool write(PrinterHandle printer, std::span<const std::uint8_t> data,
                                   std::uint32_t& written) = 0;
  virtual bool end_page(PrinterHandle printer) = 0;
  // Hands the finished job to the spooler's queue.
  virtual bool end_doc(PrinterHandle printer) = 0;
  // Releases the handle. A job that was started and not ended is dropped.
  virtual bool close_printer(PrinterHandle printer) = 0;
  // Why the latest failed call on this open handle failed, when the spooler can say (the
  // system error text); empty otherwise.
  [[nodiscard]] virtual std::string error_text(PrinterHandle printer) = 0;
  // Whether the latest failed start_doc on this handle was refused because the spooler is busy
  // or full, so that the same document may pass a little later.
  [[nodiscard]] virtual bool busy(PrinterHandle /*printer*/) { return false; }
  // The most copies of one job the printer takes; kDefaultMaxCopies when it names no limit or
  // the spooler cannot say.
  [[nodiscard]] virtual std::uint32_t max_copies(std::string_view /*printer_name*/) {
    return kDefaultMaxCopies;
  }
  // Whether the latest failed start_doc on this handle found the printer gone (removed after
  // open_printer could still see it, or while the spooler still believed it there).
  [[nodiscard]] virtual bool printer_gone(PrinterHandle /*printer*/) { return false; }
};

}  // namespace quorvane::platform
