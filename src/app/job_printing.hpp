#pragma once
// The print step of the job loop: which printer a job goes to, its content decoded, and one
// print call per copy, stopping at the first failure.

#include "network/poller.hpp"
#include "printing/backends.hpp"
#include "printing/discovery.hpp"
#include "printing/dispatch.hpp"
#include "printing/test_page.hpp"

namespace quorvane::app {

// The poller's print step on these backends. Errors are the print error's display text.
net::JobPrinter make_job_printer(printing::Backends backends);

}  // namespace quorvane::app
