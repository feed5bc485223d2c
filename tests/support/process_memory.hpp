#pragma once
// Resident memory of a process as the kernel counts it (/proc/<pid>/status), for tests and
// benchmarks that bound what a job costs: the resident size now, the peak since the last reset,
// and the reset itself.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quorvane::testing {

// VmSize in bytes: the address space the process holds.
std::optional<std::uint64_t> address_space_bytes(pid_t pid);
// VmRSS in bytes; nullopt when the process is gone.
std::optional<std::uint64_t> resident_bytes(pid_t pid);
// VmHWM in bytes: the largest resident size since the start or the last reset_peak_resident.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid);
// Lowers VmHWM to the present resident size; false when the kernel refused.
bool reset_peak_resident(pid_t pid);

}  // namespace quorvane::testing
