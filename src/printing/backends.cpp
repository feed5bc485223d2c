/*
 * Builds the printing backends on Linux: the CUPS spooler, cairo device contexts, the Poppler PDF
 * renderer and a private temp folder. When no temp folder can be made, it is left unset and only
 * logged, so construction itself never fails.
 */
#include "core/log.hpp"
#include "platform/device_context_cairo.hpp"
#include "platform/pdf_poppler.hpp"
#include "platform/spooler_cups.hpp"
#include "platform/system.hpp"
#include "printing/backends.hpp"

namespace quorvane::printing {

Backends make_system_backends() {
  Backends backends;
  backends.spooler = platform::make_cups_spooler();
  backends.device_contexts = platform::make_cairo_device_context_factory();
  backends.pdf = platform::make_poppler_pdf_renderer();
  if (auto folder = platform::private_temp_folder()) {
    backends.temp_folder = std::move(*folder);
  } else {
    // PDF jobs then fail with "Temp dir: ..."; everything else prints.
    log::warn(log::target::kPrinting, "Kein privater Temp-Ordner: {}", folder.error());
  }
  return backends;
}

}  // namespace quorvane::printing
