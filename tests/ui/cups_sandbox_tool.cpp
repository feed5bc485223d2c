// The tests' private cupsd for processes that are not C++ tests (the page's end-to-end tests
// in Python): starts the shared sandbox, prints what a client needs to reach it, and keeps it
// running until its standard input ends.
//
//   quorvane-cups-sandbox
//
// Standard output, one line each, then nothing more:
//   CUPS_SERVER=<socket>
//   CUPS_SERVERROOT=<client folder>
//   ROOT=<sandbox folder>
//   QUEUES=<name>,<name>,...   (in listing order)
//   DEFAULT=<name>
//   CUPSD_PID=<process id of cupsd>
//   READY
// On a failed start: "ERROR <text>" and exit status 1.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/cups_sandbox.hpp"

int main() {
  using quorvane::testing::CupsSandbox;
  CupsSandbox& cups = CupsSandbox::shared();
  if (!cups.running()) {
    fmt::print("ERROR {}\n", cups.error());
    std::fflush(stdout);
    return 1;
  }
  std::string queues;
  for (const auto& name : cups.queue_names()) {
    if (!queues.empty()) queues += ',';
    queues += name;
  }
  fmt::print(
      "CUPS_SERVER={}\nCUPS_SERVERROOT={}\nROOT={}\nQUEUES={}\nDEFAULT={}\nCUPSD_PID={}\nREADY\n",
      cups.server(), (cups.root() / "client").string(), cups.root().string(), queues,
      cups.default_queue(), cups.pid());
  std::fflush(stdout);
  // The network queue's device is served from this process: stay until the test lets go.
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  cups.stop();
  return 0;
}
