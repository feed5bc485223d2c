#include "app/system_parts.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/device_context_cairo.hpp"
#include "platform/memory.hpp"
#include "platform/pdf_poppler.hpp"
#include "platform/spooler_cups.hpp"
#include "platform/system.hpp"

namespace quorvane::app {

printing::Backends make_printing_backends() {
  // Print jobs hold documents and page images of many megabytes for a moment each.
  platform::limit_heap_retention();
  printing::Backends backends;
  backends.spooler = platform::make_cups_spooler();
  backends.device_contexts = platform::make_cairo_device_context_factory();
  backends.pdf = platform::make_poppler_pdf_renderer();
  if (auto folder = platform::private_temp_folder()) {
    backends.temp_folder = std::move(*folder);
  } else {
    log::warn(log::target::kPrinting, "Kein privater Temp-Ordner: {}", folder.error());
  }
  return backends;
}

std::shared_ptr<platform::SecretStore> make_secret_store() {
  return std::make_shared<platform::SecretStore>();
}

std::shared_ptr<platform::Autostart> make_autostart(const std::filesystem::path& program) {
  return std::make_shared<platform::XdgAutostart>(platform::XdgAutostart::default_dir(), "Quorvane",
                                                  program, std::vector<std::string>{"--autostart"});
}

}  // namespace quorvane::app
