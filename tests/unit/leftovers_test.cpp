/*
 * Fills a scratch folder with job folders, update files and an unrelated file, each given an age
 * and, for some, an entry lock. It then runs app::remove_leftovers and checks which entries are
 * gone. By the table, only the unlocked job-* folder and the unlocked two-minute-old update file
 * are removed. Locked entries, a fresh update file, a job-* plain file and a foreign name all
 * stay.
 */
#include "core/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/system_parts.hpp"
#include "core/file_io.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Leftovers, OnlyWhatNoRunningInstanceHoldsGoes) {
  const testing::ScratchFolder scratch("quorvane-leftovers-test");
  const fs::path& root = scratch.path();

  struct Case {
    std::string name;
    bool folder;
    bool locked;
    std::chrono::minutes age;
    bool removed;
  };
  const Case kCases[] = {
      {"job-crashed", true, false, 0min, true},
      {"job-printing", true, true, 0min, false},
      {"job-as-a-file", false, false, 5min, false},
      {"quorvane-update-0badc0de", false, false, 2min, true},
      {"quorvane-update-just-handed-over", false, false, 0min, false},
      {"quorvane-update-being-written", false, true, 2min, false},
      {"notes.txt", false, false, 5min, false},
  };
  std::vector<int> locks;
  for (const auto& c : kCases) {
    const fs::path path = root / c.name;
    if (c.folder) {
      fs::create_directories(path);
      ASSERT_TRUE(core::write_file_atomic(path / "Rechnung.pdf", "%PDF-").has_value());
    } else {
      ASSERT_TRUE(core::write_file_atomic(path, "data").has_value());
    }
    // Back-dating the modification time is the only thing that separates the 0-minute update file
    // from the 2-minute one.
    fs::last_write_time(path, fs::file_time_type::clock::now() - c.age);
    if (c.locked) {
      // Each descriptor stays open until remove_leftovers has run, so the entry still counts as
      // held. Descriptors are closed only at the end.
      locks.push_back(core::lock_entry(path));
      ASSERT_GE(locks.back(), 0);
    }
  }

  app::remove_leftovers(root);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(root / c.name), !c.removed);
  }
  for (const int fd : locks) ::close(fd);
}

}  // namespace
}  // namespace quorvane
