#pragma once
// PDF documents that arrive as bytes: written to a temporary file of their own, loaded by the
// PDF renderer and printed page by page (pdf_render.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "printing/backends.hpp"
#include "printing/print_error.hpp"

namespace quorvane::printing {

// Writes the bytes to "<sanitized job name or print>.pdf" in a fresh folder of its own inside
// backends.temp_folder, loads it, renders every page onto the printer's device context. Every
// attempt that got as far as creating the file schedules its removal (file and folder) after
// backends.temp_file_removal_delay, whatever the outcome.
[[nodiscard]] PrintResult print_pdf(const Backends& backends, std::string_view printer_name,
                                    std::string_view job_name, std::span<const std::uint8_t> data);

// What the name of every job's own folder starts with.
inline constexpr std::string_view kJobFolderPrefix = "job-";

// Returns at once. A detached thread waits delay, then deletes the file and the folder holding
// it (when that folder is empty); failures are ignored. When no thread can be started the
// deletion happens at once. folder_lock, when not -1, is the descriptor that holds the folder's
// lock (core/leftovers.hpp); it is closed once the folder is gone.
void schedule_temp_file_removal(std::filesystem::path path, std::chrono::milliseconds delay,
                                int folder_lock = -1);

}  // namespace quorvane::printing
