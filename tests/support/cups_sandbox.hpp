#pragma once
// A private cupsd for one test process, with queues whose output lands in files.
//
// Queues (created at every start from printers.conf and pass-through PPDs written into the
// sandbox's folder; cupsGetDests2 lists them in this order):
//   kNetworkQueue "Network_Copier"  device socket://127.0.0.1:<port> served by the sandbox's
//                                   own loopback listener, 600 dpi, A4, colour
//   kOfficeQueue  "Office_Laser"    the default destination, file device, 300 dpi, A4, colour
//   kLabelQueue   "Zebra_ZD420"     file device, driver "Generic ZPL Label Printer", 203 dpi, A4,
//                                   grey only
// Every queue accepts raw, PDF, PostScript and plain text and passes the job's bytes through
// unchanged. output_path(queue) is the device's file: it holds the latest job only (truncated
// for every job). Every job is also kept in a file of its own, so jobs(queue) returns all jobs
// that reached the queue's filter, in job order, also across restarts of the same sandbox.
//
// Environment: start() sets, for the whole process, CUPS_SERVER (the sandbox's domain socket),
// CUPS_SERVERROOT (an empty client folder), HOME (a private home, so no lpoptions default
// interferes) and unsets PRINTER and LPDEST. libcups reads the server once per thread, so
// start the sandbox on the main thread before any thread that talks to CUPS exists, and keep
// one sandbox per process: shared() is that one. A restart (stop(), start()) keeps the socket
// path, the ports and the folder, so threads that already talk to it keep working.
//
// Process: cupsd runs in the foreground as a child of the thread that called start() and gets
// SIGTERM when that thread ends (PR_SET_PDEATHSIG); stop() sends SIGTERM and reaps it. Needs
// root (cupsd runs its filters as lp). The folder is removed by the destructor.
//
// Thread: the query helpers (jobs, wait_*, set_accepting, ...) may be called from any thread;
// start() and stop() belong to the thread that owns the sandbox.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

inline constexpr std::string_view kLabelQueue = "Zebra_ZD420";
inline constexpr std::string_view kOfficeQueue = "Office_Laser";
inline constexpr std::string_view kNetworkQueue = "Network_Copier";

// IPP job-state values.
inline constexpr int kJobPending = 3;
inline constexpr int kJobHeld = 4;
inline constexpr int kJobProcessing = 5;
inline constexpr int kJobStopped = 6;
inline constexpr int kJobCanceled = 7;
inline constexpr int kJobAborted = 8;
inline constexpr int kJobCompleted = 9;

struct SandboxJob {
  int id = 0;
  std::string name;   // job-name: the title the job was submitted with
  int state = 0;      // job-state
  std::string bytes;  // what the queue's filter received; empty when it never ran
};

class CupsSandbox {
 public:
  CupsSandbox();
  ~CupsSandbox();
  CupsSandbox(const CupsSandbox&) = delete;
  CupsSandbox& operator=(const CupsSandbox&) = delete;

  // The process's sandbox, started on first use and stopped at exit. Check running() (and
  // error()) in the test; a failed start is retried on the next call.
  static CupsSandbox& shared();

  // Writes the configuration and starts cupsd; returns once cupsd answers and lists all three
  // queues (about 50 ms). False with error() set when cupsd does not come up within 10 s.
  bool start();
  // SIGTERM and reap; jobs not finished by then stay in the spool for the next start.
  void stop();
  bool running() const;
  const std::string& error() const { return error_; }

  // The domain socket path: the value of CUPS_SERVER.
  std::string server() const;
  // cupsd's process id while it runs (a test may stop and continue it), else -1.
  pid_t pid() const { return pid_; }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const;
  // The three queue names in the order in which cupsGetDests2 lists them.
  std::vector<std::string> queue_names() const;
  std::string default_queue() const { return std::string(kOfficeQueue); }

  // The file the queue's device writes (latest job); read_output is "" while it does not exist.
  std::filesystem::path output_path(std::string_view queue) const;
  std::string read_output(std::string_view queue) const;

  // Every job the queue has seen (any state), by job id, with the bytes its filter received.
  std::vector<SandboxJob> jobs(std::string_view queue) const;
  // Only the captured bytes of jobs(queue), in job order.
  std::vector<std::string> outputs(std::string_view queue) const;

  // True once the queue has no job that is pending, held, processing or stopped.
  bool wait_idle(std::string_view queue,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True once at least n jobs of the queue have ended (canceled, aborted or completed) and the
  // queue is idle.
  bool wait_for_jobs(std::string_view queue, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Cancels and purges the queue's jobs, deletes its captured jobs and its output file and
  // makes it accept jobs again: a clean queue for the next test.
  void reset(std::string_view queue);
  void reset_all();

  // cupsd's MaxJobs (0: cupsd's own default, 500); takes effect with a restart, which keeps
  // the queues, their captured jobs and the socket.
  bool restart_with_max_jobs(int max_jobs);
  // cupsd's MaxRequestSize in bytes (0: no limit): a larger document is refused when it ends.
  // Takes effect with a restart, like restart_with_max_jobs.
  bool restart_with_max_request_size(std::size_t bytes);
  // cupsd's MaxCopies (0: cupsd's own default, 9999): the queues' copies-supported upper bound.
  // Takes effect with a restart, like restart_with_max_jobs.
  bool restart_with_max_copies(int max_copies);

  // Deletes a queue (lpadmin -x). The three queues come back with the next start().
  bool remove_queue(std::string_view queue);

  // An extra A4 queue with a file device at the given resolution, a colour device or one that
  // prints in grey only, created through lpadmin; it lasts until the next restart.
  bool add_queue(std::string_view name, int dpi, bool color = false);
  // An A4 PostScript printer in grey only: CUPS's own filters turn a PDF into the PostScript
  // that lands in the file, as a driver queue does (jobs() holds that PostScript).
  bool add_postscript_queue(std::string_view name, int dpi);
  // The same in grey only, for a printer that takes custom sizes, with page_size (as
  // "Custom.80x297mm") set as its default through lpadmin -o PageSize=...
  bool add_roll_queue(std::string_view name, int dpi, std::string_view page_size);

  // An A4 queue that cannot print: its filter fails (exits 1 after saying why on its error
  // output) or its device cannot be written (a file in a folder that does not exist). With
  // stop_queue, cupsd stops the queue and keeps the job, else it aborts the job. Gone after a
  // restart.
  enum class Failing { Filter, Device };
  bool add_failing_queue(std::string_view name, Failing what, bool stop_queue = false);

  // Many more A4 file queues at 300 dpi (driver "Generic Office Laser"), written into cupsd's
  // configuration and brought up by a restart; they stay for later restarts. Faster than
  // lpadmin for a few hundred queues.
  bool restart_with_extra_queues(const std::vector<std::string>& names);

  // cupsaccept / cupsreject: a rejecting queue refuses new jobs (Create-Job fails).
  bool set_accepting(std::string_view queue, bool accepting);
  // cupsreject -r reason.
  bool reject_with_reason(std::string_view queue, std::string_view reason);

  // Adds a raw queue (no driver, as lpadmin -m raw makes it) whose device is a socket served by
  // a loopback listener of the sandbox: output_path(name) holds its latest job, byte for byte.
  // (A raw queue with a file device would write nothing.) Gone after a restart.
  bool add_raw_queue(std::string_view name);
  // cupsenable / cupsdisable: a disabled queue accepts jobs and keeps them pending.
  bool set_enabled(std::string_view queue, bool enabled);

 private:
  class SocketListener;

  bool add_extra_queue(std::string_view name, int dpi, bool color, bool custom_sizes,
                       bool postscript);
  bool write_config();
  bool wait_ready(std::chrono::milliseconds timeout);
  std::string error_log_tail() const;

  std::filesystem::path root_;
  int tcp_port_ = 0;
  int max_jobs_ = 0;
  std::size_t max_request_size_ = 0;
  int max_copies_ = 0;
  std::vector<std::string> extra_queues_;
  pid_t pid_ = -1;
  std::string error_;
  std::unique_ptr<SocketListener> listener_;
  std::vector<std::unique_ptr<SocketListener>> raw_listeners_;
};

}  // namespace quorvane::testing
