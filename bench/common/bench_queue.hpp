#pragma once
// What the benchmarks do with the private cupsd's queues: count the jobs a queue's filter has
// passed on, wait for a new one to be complete in the queue's file, and the least a program can
// do for raw jobs (the reference of the raw-job figures).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/cups_sandbox.hpp"

namespace quorvane::bench {

// A small ZPL label numbered n.
std::string raw_label(int n);

// Jobs the queue's filter has passed on so far: each leaves a capture file.
std::size_t captures(const testing::CupsSandbox& cups, const std::string& queue);

// Until the queue's filter has passed on a job beyond the first `before` and the queue's file
// holds all of it; that job's size. Throws std::runtime_error after the timeout.
std::uintmax_t wait_for_new_output(const testing::CupsSandbox& cups, const std::string& queue,
                                   std::size_t before,
                                   std::chrono::seconds timeout = std::chrono::seconds(300));

// How the reference loop finds its queue: once for the batch (cupsGetNamedDest and
// cupsCopyDestInfo, then cupsCreateDestJob per job), or through cupsCreateJob, which looks the
// queue up and reads all of its attributes again for every job.
enum class Lookup { OncePerBatch, EveryJob };

// raw_label(base) ... raw_label(base + jobs - 1) titled "Etikett <n>" through libcups on one
// connection: Create-Job, Send-Document, write, finish. Throws std::runtime_error on a failure.
void libcups_raw_jobs(std::string_view queue, int jobs, int base,
                      Lookup lookup = Lookup::OncePerBatch);

// The same work as the program's for the jobs waiting for `token` at the cloud service, done
// the plainest way on one thread: one poll, then per job its acknowledgement, the libcups loop's
// job on `queue` (its queue looked up once) and its status, over one kept connection each.
// Returns the number of jobs; throws std::runtime_error on a failure.
int lean_client_raw_jobs(const std::string& base_url, const std::string& token,
                         std::string_view queue);

}  // namespace quorvane::bench
