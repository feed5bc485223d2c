// PDF bytes -> temporary file -> renderer -> device context.

#include "printing/pdf_print.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/leftovers.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/device_context.hpp"
#include "platform/memory.hpp"
#include "platform/pdf_renderer.hpp"
#include "printing/pdf_math.hpp"
#include "printing/pdf_render.hpp"

namespace quorvane::printing {
namespace {

using core::io_error_text;

void remove_now(const std::filesystem::path& file, int folder_lock) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  // rmdir only: the folder goes only when nothing else is in it.
  ::rmdir(file.parent_path().c_str());
  if (folder_lock >= 0) ::close(folder_lock);
}

// From the file's creation on, every way out of print_pdf schedules its removal.
class RemovalGuard {
 public:
  RemovalGuard(std::filesystem::path file, const Backends& backends, int folder_lock)
      : file_(std::move(file)), backends_(backends), folder_lock_(folder_lock) {}
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  ~RemovalGuard() {
    if (!backends_.removal_timer) {
      schedule_temp_file_removal(std::move(file_), backends_.temp_file_removal_delay, folder_lock_);
      return;
    }
    backends_.removal_timer(
        backends_.temp_file_removal_delay,
        [file = std::move(file_), lock = folder_lock_] { remove_now(file, lock); });
  }

 private:
  std::filesystem::path file_;
  const Backends& backends_;
  int folder_lock_;
};

PrintResult spooler_error(std::string text) {
  return std::unexpected(PrintError::spooler(std::move(text)));
}

}  // namespace

void schedule_temp_file_removal(std::filesystem::path path, std::chrono::milliseconds delay,
                                int folder_lock) {
  try {
    std::thread([file = path, delay, folder_lock] {
      std::this_thread::sleep_for(delay);
      remove_now(file, folder_lock);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait in: the attempt is over, so the file can go now rather than never.
    remove_now(path, folder_lock);
  }
}

namespace {

// The document's bytes for the attempt's file: in memory, or in a file of its own.
struct PdfSource {
  std::span<const std::uint8_t> bytes;
  const DocumentFile* file = nullptr;
};

PrintResult print_pdf_from(const Backends& backends, std::string_view printer_name,
                           std::string_view job_name, const PdfSource& source) {
  if (auto folder = make_temp_folder(backends.temp_folder); !folder)
    return spooler_error(std::move(folder.error()));

  // A folder of its own per attempt: copies of one job and pollers printing jobs of the same
  // name never share a path, and one attempt's removal cannot hit another attempt's file.
  std::string folder_template =
      (backends.temp_folder / fmt::format("{}XXXXXX", kJobFolderPrefix)).string();
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return spooler_error(fmt::format("Temp dir: {}", io_error_text(errno)));
  }
  const std::filesystem::path folder(folder_template);
  // Held until the folder is gone: the next start of a run that crashed removes the folders
  // that nobody holds.
  const int folder_lock = core::lock_entry(folder);

  std::string file_name = sanitize_job_name(job_name);
  if (file_name.empty()) file_name = "print";
  const std::filesystem::path file = folder / (file_name + ".pdf");

  std::optional<RemovalGuard> removal;
  if (source.file && source.file->link_as(file)) {
    removal.emplace(file, backends, folder_lock);
  } else {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      ::rmdir(folder.c_str());
      if (folder_lock >= 0) ::close(folder_lock);
      return spooler_error(fmt::format("Temp file: {}", io_error_text(error)));
    }
    removal.emplace(file, backends, folder_lock);

    const int error = source.file ? source.file->copy_to(fd) : core::write_all(fd, source.bytes);
    if (error != 0) {
      ::close(fd);
      return spooler_error(fmt::format("Write: {}", io_error_text(error)));
    }
    // A failed close can mean the data never reached the file.
    if (::close(fd) != 0) return spooler_error(fmt::format("Write: {}", io_error_text(errno)));
  }

  const std::string path_text = file.string();
  if (!core::is_valid_utf8(path_text)) return spooler_error("Invalid path");

  if (!backends.pdf) return spooler_error("PDF load: kein PDF-Renderer verfügbar");
  auto document = backends.pdf->load_from_file(path_text);
  if (!document) return spooler_error(fmt::format("PDF load: {}", document.error()));

  auto page_count = (*document)->page_count();
  if (!page_count) return spooler_error(fmt::format("PageCount: {}", page_count.error()));
  core::log::info(core::log::target::kPdfRenderer, "PDF geladen: {} Seiten", *page_count);

  if (!backends.device_contexts) {
    return spooler_error(fmt::format("{}: {}", printer_name, platform::kNoDriver));
  }
  auto created = backends.device_contexts->create(printer_name);
  if (!created) return spooler_error(fmt::format("{}: {}", printer_name, created.error()));
  std::unique_ptr<platform::DeviceContext> dc = std::move(*created);

  std::optional<platform::PageImageReuse> reuse(std::in_place);
  PrintResult result = render_pdf_pages(**document, *page_count, *dc, printer_name, job_name,
                                        backends.page_images.get());
  dc.reset();
  document->reset();
  reuse.reset();
  // Page images, the renderer's caches and the document itself are gone by now.
  platform::return_free_memory();
  return result;
}

}  // namespace

PrintResult print_pdf(const Backends& backends, std::string_view printer_name,
                      std::string_view job_name, std::span<const std::uint8_t> data) {
  return print_pdf_from(backends, printer_name, job_name, PdfSource{data, nullptr});
}

PrintResult print_pdf(const Backends& backends, std::string_view printer_name,
                      std::string_view job_name, const DocumentFile& document) {
  return print_pdf_from(backends, printer_name, job_name, PdfSource{{}, &document});
}

}  // namespace quorvane::printing
