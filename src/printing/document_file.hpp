#pragma once
// A job's document kept in a file instead of memory, for documents too large to hold: an
// unnamed file in the private temp folder that goes with its descriptor, so not even a crash
// leaves it behind. Printing reads it in blocks; the PDF renderer gets it under a name.
//
// Thread: one thread at a time writes it; reading (pread) may happen from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::printing {

// Blocks of this size go from the file to the spooler or into another file.
inline constexpr std::size_t kDocumentBlock = 1 << 20;

// Makes sure folder is there and private (platform::ensure_private_folder), with one log line
// when it had to be made again or replaced; the error is "Temp dir: " and the I/O error text.
[[nodiscard]] std::expected<void, std::string> make_temp_folder(
    const std::filesystem::path& folder);

class DocumentFile {
 public:
  // A new empty file in folder (which must exist); the error is the I/O error text.
  [[nodiscard]] static std::expected<DocumentFile, std::string> create(
      const std::filesystem::path& folder);

  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&& other) noexcept;
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;
  ~DocumentFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

  // 0, or the errno value of the failed write.
  [[nodiscard]] int append(std::string_view bytes);
  // Back to empty; 0 or the errno value.
  [[nodiscard]] int clear();
  // Up to out.size() bytes from offset; the count read, or -errno.
  [[nodiscard]] std::int64_t read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The whole content into out; 0 or the errno value.
  [[nodiscard]] int read_all(std::vector<std::uint8_t>& out) const;
  // The whole content into fd_out, block by block; 0 or the errno value.
  [[nodiscard]] int copy_to(int fd_out) const;
  // Gives the file the name path as well (a hard link, no copy); false when the file system
  // cannot (the caller then copies).
  [[nodiscard]] bool link_as(const std::filesystem::path& path) const;

 private:
  explicit DocumentFile(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace quorvane::printing
