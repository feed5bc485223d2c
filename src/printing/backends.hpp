#pragma once
// The platform backends that printing runs on. Every printing call is synchronous and blocks its
// thread; no lock is taken, so several threads may print at once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorvane::platform {
class Spooler;
class DeviceContextFactory;
class PdfRenderer;
}  // namespace quorvane::platform

namespace quorvane::printing {

class PageImageBudget;

struct Backends {
  std::shared_ptr<platform::Spooler> spooler;
  std::shared_ptr<platform::DeviceContextFactory> device_contexts;
  std::shared_ptr<platform::PdfRenderer> pdf;
  // Shared by the PDF jobs that print at once; nothing bounds them without one.
  std::shared_ptr<PageImageBudget> page_images;
  // Private per-user folder for the temporary PDF files.
  std::filesystem::path temp_folder;
  std::chrono::milliseconds temp_file_removal_delay{5000};
  // Runs an attempt's removal once its delay is over; empty: a detached thread that sleeps it.
  // Tests hold the removals here to look at the files first, whatever the machine's pace.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> removal)> removal_timer;
};

}  // namespace quorvane::printing
