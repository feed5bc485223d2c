/*
 * Reads the spooler's printer list and classifies each entry. list_reachable_printers is the only
 * function here that talks to the enumeration. list_printers flattens its error to an empty list.
 * printer_for_unnamed_job asks the spooler for its default printer and falls back to the listing
 * only when there is none.
 */
#include "printing/discovery.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "platform/spooler.hpp"
#include "printing/classify.hpp"

namespace quorvane::printing {

std::expected<std::vector<Printer>, std::string> list_reachable_printers(const Backends& backends) {
  std::vector<Printer> printers;
  // A Backends without a spooler is treated like an empty enumeration: the same warning and an
  // empty list, not an error.
  if (!backends.spooler) {
    core::log::warn(core::log::target::kSpooler, "No printers found or EnumPrintersW failed");
    return printers;
  }
  auto listed = backends.spooler->enum_printers();
  if (!listed) {
    using Kind = platform::EnumPrintersError::Kind;
    // Only Unreachable becomes an error. The other two kinds are logged at different levels and
    // end as an empty, successful list.
    switch (listed.error().kind) {
      case Kind::NoneOrSizingFailed:
        core::log::warn(core::log::target::kSpooler, "No printers found or EnumPrintersW failed");
        break;
      case Kind::EnumerationFailed:
        core::log::error(core::log::target::kSpooler, "EnumPrintersW failed");
        break;
      case Kind::Unreachable:
        core::log::warn(core::log::target::kSpooler, "{}", listed.error().text);
        return std::unexpected(std::move(listed.error().text));
    }
    return printers;
  }
  printers.reserve(listed->printers.size());
  for (const auto& entry : listed->printers) {
    // Every entry is classified against the one default name that came with this same listing.
    printers.push_back(classify_printer(entry, listed->default_printer));
  }
  return printers;
}

std::vector<Printer> list_printers(const Backends& backends) {
  auto printers = list_reachable_printers(backends);
  return printers ? std::move(*printers) : std::vector<Printer>{};
}

std::expected<std::string, std::string> printer_for_unnamed_job(const Backends& backends) {
  if (backends.spooler) {
    // An empty default name counts as no default and falls through to the full listing.
    if (auto name = backends.spooler->default_printer(); name && !name->empty()) return *name;
  }
  const auto listed = list_reachable_printers(backends);
  // No print system is not the same as no printer.
  if (!listed) return std::unexpected(listed.error());
  const auto& printers = *listed;
  // The listing's own default flag wins; otherwise the spooler's first entry in its order is used.
  const auto chosen =
      std::find_if(printers.begin(), printers.end(), [](const Printer& p) { return p.is_default; });
  if (chosen != printers.end()) return chosen->name;
  if (!printers.empty()) return printers.front().name;
  return std::unexpected(std::string("Kein Drucker gefunden"));
}

}  // namespace quorvane::printing
