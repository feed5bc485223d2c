#pragma once
// The print step of the job loop: which printer a job goes to, its content decoded, and one
// print call per copy, stopping at the first failure.

#include <functional>
#include <memory>

#include "network/poller.hpp"
#include "printing/backends.hpp"
#include "printing/discovery.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"

namespace quorvane::app {

class JobJournal;

// The poller's print step on these backends. Errors are the print error's display text; a
// print that cupsd took is followed to cupsd's verdict. The journal, when given, learns which
// jobs at cupsd belong to which print job.
network::JobPrinter make_job_printer(printing::Backends backends,
                                     std::shared_ptr<JobJournal> journal = nullptr);

// Runs the print call on the blocking pool, and again after every pause the wait allows while
// the spooler turns it away for being busy or full; the last refusal is the result.
async::Task<printing::PrintResult> print_when_spooler_takes_it(
    const std::function<printing::PrintResult()>& print, network::SpoolerWait& wait);

}  // namespace quorvane::app
