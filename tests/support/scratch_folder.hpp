#pragma once
// A fresh folder below the temp folder for one test (or one process the test starts), removed
// with everything in it by the destructor.

#include <filesystem>
#include <string_view>

namespace quorvane::testing {

class ScratchFolder {
 public:
  // The folder's name starts with `prefix`; throws std::system_error when it cannot be made.
  explicit ScratchFolder(std::string_view prefix = "quorvane-test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::testing
