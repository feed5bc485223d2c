/*
 * Keeps a job's document in an unnamed temporary file. make_temp_folder prepares the private
 * folder that create then needs. A DocumentFile owns one descriptor, counts the bytes it appended
 * in size_, and reads with pread at explicit offsets, so reads never move the write position. It
 * is move-only, and exactly one object closes the descriptor. link_as gives the open file a name
 * through /proc/self/fd.
 */
#include "printing/document_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error_text.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"

namespace quorvane::printing {

std::expected<void, std::string> make_temp_folder(const std::filesystem::path& folder) {
  auto made = platform::ensure_private_folder(folder);
  if (!made) return std::unexpected("Temp dir: " + made.error());
  using Kind = platform::PrivateFolder::Kind;
  // Only a folder that was made or replaced gets a log line; any other successful kind is silent.
  if (made->kind == Kind::Made) {
    core::log::info(core::log::target::kPrinting,
                    "Temp-Ordner {} fehlte und wurde neu angelegt (nur für diesen Benutzer)",
                    folder.string());
  } else if (made->kind == Kind::Replaced) {
    core::log::warn(core::log::target::kPrinting,
                    "Temp-Ordner {} war nicht vertrauenswürdig ({}) und wurde durch einen neuen "
                    "privaten Ordner ersetzt",
                    folder.string(), made->reason);
  }
  return {};
}

std::expected<DocumentFile, std::string> DocumentFile::create(const std::filesystem::path& folder) {
  // O_TMPFILE opens a file in folder that has no name and disappears when its last descriptor
  // closes; mode 0600 keeps it to this user.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errno values take the named-file fallback. Any other failure, such as a missing
  // folder, is reported as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unnamed at once.
    std::string name = (folder / "document-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // The name is removed right after creation, so afterwards only the descriptor reaches the
    // file.
    if (fd >= 0) ::unlink(name.c_str());
  }
  // errno here still belongs to the call that failed last, open or mkostemp.
  if (fd < 0) return std::unexpected(core::io_error_text(errno));
  return DocumentFile(fd);
}

// The moved-from object is left with fd -1 and size 0, so its destructor closes nothing.
DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from closing the very descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DocumentFile::~DocumentFile() {
  if (fd_ >= 0) ::close(fd_);
}

int DocumentFile::append(std::string_view bytes) {
  if (const int error = core::write_all(fd_, bytes); error != 0) return error;
  // size_ grows only after write_all reports success, so it counts the bytes appended
  // successfully.
  size_ += bytes.size();
  return 0;
}

int DocumentFile::clear() {
  // Truncating and rewinding makes the next append write from offset 0. On failure the errno is
  // returned and size_ is left as it was.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return errno;
  size_ = 0;
  return 0;
}

std::int64_t DocumentFile::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return n;
    // An interrupted pread is retried; 0 means the end of the file and any other error is returned
    // negated.
    if (errno != EINTR) return -errno;
  }
}

int DocumentFile::read_all(std::vector<std::uint8_t>& out) const {
  // The buffer is sized from size_, the bytes appended, and is filled by as many reads as it
  // takes.
  out.resize(static_cast<std::size_t>(size_));
  for (std::uint64_t offset = 0; offset < size_;) {
    const std::int64_t n = read(offset, std::span(out).subspan(static_cast<std::size_t>(offset)));
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;  // shorter than written: the file was cut behind our back
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int DocumentFile::copy_to(int fd_out) const {
  std::vector<std::uint8_t> block(kDocumentBlock);
  for (std::uint64_t offset = 0; offset < size_;) {
    // Example: for a 2.5 MiB document the reads return 1 MiB, 1 MiB and then 0.5 MiB, and each
    // block is written out in full before the next read.
    const std::int64_t n = read(offset, block);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;  // shorter than written: the file was cut behind our back
    if (const int error =
            core::write_all(fd_out, std::span(block.data(), static_cast<std::size_t>(n)));
        error != 0) {
      return error;
    }
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

bool DocumentFile::link_as(const std::filesystem::path& path) const {
  // /proc/self/fd/N names this open descriptor. AT_SYMLINK_FOLLOW makes linkat link the file
  // behind it rather than the link itself, which is how an unnamed file gains a name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace quorvane::printing
