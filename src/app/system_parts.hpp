#pragma once
// The Linux implementations of the platform layer that the composition root (run.hpp) picks:
// CUPS, cairo, poppler, the secret store, the XDG autostart entry.

#include <filesystem>
#include <memory>

#include "platform/autostart.hpp"
#include "platform/secret_store.hpp"
#include "printing/backends.hpp"
#include "printing/discovery.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"

namespace quorvane::app {

// CUPS spooler, cairo device contexts, poppler renderer, one page-image budget for all PDF jobs,
// and the private temp folder, rid of what a run that crashed left there (remove_leftovers).
// Without a private temp folder PDF jobs fail with their "Temp dir" text; everything else prints.
printing::Backends make_printing_backends();

// Removes the job folders that no running attempt holds and the installer files that nobody
// holds and that are older than a minute; one INFO line for each.
void remove_leftovers(const std::filesystem::path& temp_folder);

std::shared_ptr<platform::SecretStore> make_secret_store();

// The login entry that starts `program` with "--autostart".
std::shared_ptr<platform::Autostart> make_autostart(const std::filesystem::path& program);

}  // namespace quorvane::app
