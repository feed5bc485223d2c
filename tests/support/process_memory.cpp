/*
 * Reads single fields of /proc/<pid>/status, converting KiB to bytes, and resets the peak resident
 * size through clear_refs.
 */
#include "process_memory.hpp"

#include <fstream>
#include <string>

namespace quorvane::testing {
namespace {

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The ':' check keeps a field from matching a longer name that starts with it; "VmRSS:   1234
    // kB" gives 1234 * 1024 = 1263616.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> address_space_bytes(pid_t pid) { return status_kib(pid, "VmSize"); }

std::optional<std::uint64_t> resident_bytes(pid_t pid) { return status_kib(pid, "VmRSS"); }

std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) { return status_kib(pid, "VmHWM"); }

bool reset_peak_resident(pid_t pid) {
  // "5" resets the peak resident size (see proc(5), clear_refs).
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace quorvane::testing
