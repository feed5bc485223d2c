#pragma once
// The printing subsystem's entry points and the platform backends they run on. Every call is
// synchronous and blocks its thread; no lock is taken, so several threads may print at once.

#include "printing/print_error.hpp"
#include "printing/printer.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::platform {
class Spooler;
class DeviceContextFactory;
class PdfRenderer;
}  // namespace quorvane::platform

namespace quorvane::printing {

struct Backends {
  std::shared_ptr<platform::Spooler> spooler;
  std::shared_ptr<platform::DeviceContextFactory> device_contexts;
  std::shared_ptr<platform::PdfRenderer> pdf;
  // Private per-user folder for the temporary PDF files.
  std::filesystem::path temp_folder;
  std::chrono::milliseconds temp_file_removal_delay{5000};
};


// Never fails: a failed enumeration gives an empty list and a log line.
std::vector<Printer> list_printers(const Backends& backends);

PrintResult print_document(const Backends& backends, std::string_view printer_name,
                           std::string_view document_name, std::span<const std::uint8_t> data,
                           std::string_view content_type);

PrintResult print_test_page(const Backends& backends, std::string_view printer_name);

}  // namespace quorvane::printing
