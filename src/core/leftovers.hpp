#pragma once
// What a run keeps in the private temp folder while it works (the folder of a PDF job, a
// downloaded installer), and its removal after a crash. An entry is in use while a process holds
// its advisory lock (flock); the kernel drops the lock when that process ends, however it ends.

#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::core {

// Opens path (a folder or a file; a link is not followed) and takes its lock, waiting for it.
// Returns the descriptor that holds the lock, or -1.
[[nodiscard]] int lock_entry(const std::filesystem::path& path);

struct LeftoverKind {
  std::string_view prefix;  // the entry's name starts with it
  bool folder = false;      // a folder (removed with its content), else a regular file
  // Younger entries stay even unlocked: one that is in use by a process that cannot hold
  // the lock (an installer that runs from its file).
  std::chrono::seconds min_age{0};
};

// Removes every entry directly inside folder that is of one of the kinds, is locked by no
// process and is old enough. Returns the removed entries; anything that cannot be removed
// stays without a word.
std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& folder,
                                                    std::span<const LeftoverKind> kinds);

}  // namespace quorvane::core
