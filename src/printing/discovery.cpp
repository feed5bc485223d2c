#include "printing/discovery.hpp"

#include "core/log.hpp"
#include "platform/spooler.hpp"
#include "printing/classify.hpp"

namespace quorvane::printing {

std::vector<Printer> list_printers(const Backends& backends) {
  std::vector<Printer> printers;
  if (!backends.spooler) {
    log::warn(log::target::kSpooler, "No printers found or EnumPrintersW failed");
    return printers;
  }
  auto listed = backends.spooler->enum_printers();
  if (!listed) {
    if (listed.error() == platform::EnumPrintersError::NoneOrSizingFailed) {
      log::warn(log::target::kSpooler, "No printers found or EnumPrintersW failed");
    } else {
      log::error(log::target::kSpooler, "EnumPrintersW failed");
    }
    return printers;
  }
  printers.reserve(listed->printers.size());
  for (auto& entry : listed->printers) {
    RawPrinterEntry raw{std::move(entry.name), std::move(entry.driver), std::move(entry.port),
                        entry.attributes};
    printers.push_back(classify_printer(raw, listed->default_printer));
  }
  return printers;
}

}  // namespace quorvane::printing
