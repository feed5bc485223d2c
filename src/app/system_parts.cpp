/*
 * Builds the Linux platform pieces for the composition root. make_printing_backends fills
 * printing::Backends with a CUPS spooler, cairo device contexts, a poppler renderer, one shared
 * page-image budget and the private temp folder. It clears that folder of leftovers before
 * returning. make_secret_store and make_autostart return ready objects.
 */
#include "app/system_parts.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/leftovers.hpp"
#include "core/log.hpp"
#include "platform/device_context_cairo.hpp"
#include "platform/pdf_poppler.hpp"
#include "platform/spooler_cups.hpp"
#include "platform/system.hpp"
#include "printing/page_image_budget.hpp"
#include "printing/pdf_print.hpp"
#include "update/hand_over.hpp"

namespace quorvane::app {

void remove_leftovers(const std::filesystem::path& temp_folder) {
  // Job folders qualify at any age; installer files qualify only once they are at least a minute
  // old.
  static constexpr core::LeftoverKind kKinds[] = {
      {printing::kJobFolderPrefix, true, std::chrono::seconds(0)},
      // The installer runs from its file for a while after the hand-over, and the version it
      // installs starts meanwhile.
      {update::kInstallerPrefix, false, std::chrono::minutes(1)},
  };
  for (const auto& removed : core::remove_leftovers(temp_folder, kKinds)) {
    core::log::info(core::log::target::kLib, "Rest eines früheren Laufs entfernt: {}",
                    removed.string());
  }
}

printing::Backends make_printing_backends() {
  printing::Backends backends;
  backends.spooler = platform::make_cups_spooler();
  backends.device_contexts = platform::make_cairo_device_context_factory();
  backends.pdf = platform::make_poppler_pdf_renderer();
  backends.page_images = std::make_shared<printing::PageImageBudget>();
  // When there is no private folder, temp_folder keeps its default value and no leftovers are
  // removed; only a warning is logged.
  if (auto folder = platform::private_temp_folder()) {
    backends.temp_folder = std::move(*folder);
    remove_leftovers(backends.temp_folder);
  } else {
    core::log::warn(core::log::target::kPrinting, "Kein privater Temp-Ordner: {}", folder.error());
  }
  return backends;
}

std::shared_ptr<platform::SecretStore> make_secret_store() {
  return std::make_shared<platform::SecretStore>();
}

std::shared_ptr<platform::Autostart> make_autostart(const std::filesystem::path& program) {
  // The entry is named "Quorvane" and passes "--autostart", which makes claim_instance end
  // silently with 0 when an instance already runs.
  return std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::default_dir(), "Quorvane",
                                                  program, std::vector<std::string>{"--autostart"});
}

}  // namespace quorvane::app
