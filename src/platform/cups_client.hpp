#pragma once
// Everything that talks to cupsd, for the spooler and the device contexts. libcups stays
// inside cups_client.cpp: its errors become our system error text ("message (0x%08X)" of the
// IPP status) right after each call, and its types never leave that file.
//
// Connections: every function and every CupsJob uses a connection of its own to the server that
// libcups is configured for (CUPS_SERVER, client.conf, the default socket) for as long as it
// runs. Connections are kept open between uses, one user at a time, and one that cupsd has
// closed (cupsd stopped or restarted) is replaced by a new one. The queues' details (that the
// queue exists, its caps, what Create-Job needs of it) are kept for kQueueDetailsTtl after they
// were read, and forgotten when a job on the queue is refused for another reason than being
// busy; such a job is asked for once more with the queue read anew.
//
// Deadlines: every call of a print has one (CallTimeouts), kept by a watcher thread that cuts
// the connection when it passes, so that a cupsd that has taken the connection and does not
// answer (stopped, hung) counts as not reachable instead of holding the caller for ever.
//
// Thread: any function may be called from several threads at once; libcups keeps its error
// state per thread, so concurrent calls on different threads do not disturb each other.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spooler.hpp"

namespace quorvane::platform::cups {

struct Destination {
  std::string name;
  std::optional<std::string> make_and_model;  // printer-make-and-model
  std::optional<std::string> device_uri;      // device-uri
  std::uint32_t printer_type = 0;             // printer-type bits
};

struct Destinations {
  std::vector<Destination> list;  // cupsGetDests2 order, instances left out
  std::optional<std::string> default_name;
  // Set when cupsd cannot be reached: the system error text that says so. The list is empty.
  std::optional<std::string> unreachable;
};

// The queues and classes of cupsd with only the attributes above, and the default. Empty list
// when there is no queue; unreachable when cupsd cannot be reached, also when it takes the
// connection and gives no answer within kListingTimeout.
Destinations list_destinations();
inline constexpr std::chrono::seconds kListingTimeout{10};

// The user's default destination alone, settled as cupsGetDests2 settles it (LPDEST or
// PRINTER, the lpoptions files, else cupsd's default); nullopt when there is none, it names no
// existing queue, or cupsd cannot be reached.
std::optional<std::string> default_destination();

// printer-type bit of a queue that lives on another server.
inline constexpr std::uint32_t kPrinterTypeRemote = 0x0002;

// Device-uri schemes that reach the printer over the network.
bool is_network_uri(std::string_view device_uri);

// printer-make-and-model of a queue that cupsd runs without a driver (lpadmin -m raw): it
// passes every document to the device unchanged.
inline constexpr std::string_view kRawQueueModel = "Local Raw Printer";

struct MediaCaps {
  std::int32_t dpi_x = 300;
  std::int32_t dpi_y = 300;
  // Hundredths of a millimetre, as IPP gives them.
  std::int32_t width = 21000;
  std::int32_t length = 29700;
  std::int32_t left = 0;
  std::int32_t right = 0;
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  // False when the queue prints in grey only: colour would be converted there anyway.
  bool color = true;
};

// Why queue_caps has no answer; text is the system error text (empty for Raw).
struct QueueError {
  enum class Kind {
    NotFound,     // no such queue
    Unreachable,  // cupsd does not answer
    Raw,          // a raw queue: it has no driver that could print a drawn page
  };
  Kind kind;
  std::string text;
};

// The queue's default resolution (printer-resolution default, else the PPD's
// DefaultResolution) and default media with its margins; 300 dpi and A4 for whatever the queue
// does not say. For queues that print what is drawn: a raw queue is an error.
std::expected<MediaCaps, QueueError> queue_caps(std::string_view queue);

inline constexpr std::chrono::seconds kQueueDetailsTtl{30};

// The upper bound of the queue's copies-supported (cupsd's MaxCopies); kDefaultMaxCopies when
// it names none or cannot be read.
std::uint32_t max_copies(std::string_view queue);

struct CallTimeouts {
  // Any request of a print, the connect before it and a block of a document.
  std::chrono::milliseconds call{10000};
  // cupsd's answer to a whole document: once it may have the job, the job is not sent again,
  // so the answer is waited for as long as a job waits for cupsd.
  std::chrono::milliseconds document_answer{120000};
};
// Tests shorten them; the defaults are the product's.
void set_call_timeouts(CallTimeouts timeouts);

// What the calls to cupsd made on this thread met since begin_attempt(): one print attempt
// runs all of its calls on one thread.
struct Attempt {
  // cupsd was not running, or a call got no answer within its deadline.
  bool unanswered = false;
  // A whole document went to cupsd: whatever its answer, the job may be in the queue.
  bool reached = false;
};
void begin_attempt();
Attempt attempt();

// Connections to cupsd opened by this process so far (new ones, not reused ones).
std::uint64_t connections_opened();

// A job that a print call created at cupsd.
struct SubmittedJob {
  std::string queue;
  int id = 0;
  bool sent = false;  // cupsd has the whole document: the job is the queue's to print
};

// The jobs that the print calls of one print job created, whichever thread they ran on.
class SubmittedJobs {
 public:
  void created(std::string queue, int id);
  void sent(int id);
  std::vector<SubmittedJob> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SubmittedJob> jobs_;
};

// While it lives, every CupsJob that this thread creates is noted in `into`.
class SubmissionScope {
 public:
  explicit SubmissionScope(std::shared_ptr<SubmittedJobs> into);
  ~SubmissionScope();
  SubmissionScope(const SubmissionScope&) = delete;
  SubmissionScope& operator=(const SubmissionScope&) = delete;

 private:
  std::shared_ptr<SubmittedJobs> previous_;
};

// What cupsd says of a job it was given.
struct JobVerdict {
  enum class State {
    Open,       // pending, held or processing on a queue that runs
    Completed,  // completed, or no longer known to cupsd
    Failed,     // aborted, cancelled, stopped, or waiting on a stopped queue
  };
  State state = State::Open;
  // Failed: cupsd's words for it, beginning with the queue's name.
  std::string text;
};

// The job's state now (job-state, job-state-reasons, the printer's state message), on a kept
// connection. Error: cupsd cannot be asked (the system error text).
std::expected<JobVerdict, std::string> job_verdict(const SubmittedJob& job);
// Cancel-Job on a kept connection; harmless for a job that has ended.
void cancel_job(const SubmittedJob& job);

// One job on one queue over a connection of its own. Not copyable; the destructor cancels a
// job that was created and not finished, then closes the connection.
class CupsJob {
 public:
  // Connects and checks that the queue exists. Error: the system error text.
  static std::expected<std::unique_ptr<CupsJob>, std::string> open(std::string_view queue);
  ~CupsJob();
  CupsJob(const CupsJob&) = delete;
  CupsJob& operator=(const CupsJob&) = delete;

  // Create-Job titled title, asked once; refused when the queue does not accept jobs, with the
  // reason the queue was given for that, if any.
  std::expected<void, std::string> create(std::string_view title);
  // The latest create() was refused because cupsd is busy or full (too many active jobs, a job
  // limit of the queue or the user): the same job may pass once cupsd has printed some of
  // what it holds. Waiting for that is the caller's.
  bool refused_busy() const { return refused_busy_; }
  // The latest create() was refused because the queue no longer exists.
  bool queue_gone() const { return queue_gone_; }
  // Send-Document (the only document of the job) in the given MIME format; the data follows
  // through write().
  std::expected<void, std::string> start_document(std::string_view doc_name,
                                                  std::string_view format);
  // Streams bytes of the document; written counts the bytes cupsd took.
  std::expected<void, std::string> write(std::span<const std::uint8_t> data,
                                         std::uint64_t& written);
  // Ends the document and waits for cupsd's answer: success means the queue has the job. A
  // document refused here leaves the job to be cancelled (by cancel() or the destructor).
  std::expected<void, std::string> finish();
  // Cancel-Job; harmless when there is no job.
  void cancel();

  int job_id() const { return job_id_; }
  const std::string& queue() const { return queue_; }

 private:
  struct Connection;
  CupsJob(std::string queue, std::unique_ptr<Connection> connection);
  // A call found cupsd silent past its deadline: the connection is cut, and no later call
  // uses it.
  std::expected<void, std::string> unanswered();

  std::string queue_;
  std::unique_ptr<Connection> connection_;
  int job_id_ = 0;
  bool document_started_ = false;
  bool finished_ = false;
  bool refused_busy_ = false;
  bool cut_ = false;
  bool queue_gone_ = false;
  std::shared_ptr<SubmittedJobs> noted_;  // the scope this job was created in, if any
};

inline constexpr std::string_view kFormatRaw = "application/vnd.cups-raw";
inline constexpr std::string_view kFormatPdf = "application/pdf";

}  // namespace quorvane::platform::cups
