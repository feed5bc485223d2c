// The road of one print job with real parts: enqueued at the dev service, taken by the poller,
// acknowledged, printed through the private cupsd onto a file-backed queue, reported back.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/job_printing.hpp"
#include "async/notifier.hpp"
#include "core/base64.hpp"
#include "core/file_logger.hpp"
#include "platform/spooler.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::JobDraft;
using testing::kE2eToken;
using testing::kLabelQueue;
using testing::kOfficeQueue;

using namespace std::string_literals;

// ZPL with the bytes a text path would mangle: NUL, CR LF, high bytes.
const std::string kZpl = "^XA^FO50,50^ADN,36,20^FDQuorvane^FS\r\n^XZ\x00\xff\x80"s;

// Runs single print jobs end to end against a fixture that holds the dev service, the poller and a
// private print server, then checks the reported status, what the print queues received, the
// service's acknowledgements, the poller's counters and the captured log lines. Most tests start
// the poller, enqueue JSON jobs through the service, wait for the status the poller reports back,
// and only then read the queues. Faults injected at the service, a replaced report pause and a
// spooler wrapper that refuses one call drive the failure paths: failed decoding or fetching,
// rejected acknowledgements, unreadable entries, repeated ids, status reports that need retries,
// and a missing or stopped print server.
class EndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running at all, and reason() puts the
  // fixture's cause into the failure text.
  void SetUp() override { ASSERT_TRUE(e2e_.ready()) << e2e_.reason(); }

  // Every test builds its jobs from this draft and then changes printer, copies or content on the
  // returned copy; the title is taken by value so it can be moved in.
  JobDraft label_job(std::string title = "Label") const {
    JobDraft draft;
    draft.title = std::move(title);
    draft.printer = std::string(kLabelQueue);
    // The binary ZPL goes inline as raw bytes, so a later byte-for-byte comparison of the queue
    // output catches any change made on the way.
    draft.content = kZpl;
    return draft;
  }

  E2eFixture e2e_;
};

// Follows one job through every station: the status must be completed with an empty message, the
// label queue must hold exactly kZpl (NUL, CR LF and high bytes intact) under the job's title, the
// service must have seen one acknowledgement for this id, and the counters must read 1 completed
// and 0 failed.
TEST_F(EndToEnd, ZplJobIsAcknowledgedPrintedByteForByteCountedAndReported) {
  auto poller = e2e_.start_poller();
  const auto id = e2e_.enqueue(label_job("Versand 4711"));

  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed");
  EXPECT_EQ(status->message, "");
  // The test waits for the job on the queue before reading its output instead of relying on the
  // reported status alone.
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>{kZpl});
  EXPECT_EQ(e2e_.cups().jobs(kLabelQueue).front().name, "Versand 4711");
  EXPECT_EQ(e2e_.service().acks(), std::vector<std::string>{id});
  EXPECT_EQ(poller.completed_count(), 1u);
  EXPECT_EQ(poller.failed_count(), 0u);

  auto& log = e2e_.log();
  // The printer is logged in optional notation: Some("name") for a named queue, None when the job
  // names none (see the default-queue test).
  EXPECT_TRUE(log.contains("Job empfangen: Versand 4711 (zpl) → Drucker: Some(\"Zebra_ZD420\")"));
  EXPECT_TRUE(log.contains("Drucke auf: Zebra_ZD420 (zpl)"));
  EXPECT_TRUE(log.contains("Job " + id + " erfolgreich gedruckt"));
}

// The title carries a line break followed by a made-up log record, a CR, an escape sequence, a BEL
// and a two-byte UTF-8 control. Each captured record is formatted again, and the checks require
// that none of these can start a line of its own or reach the output raw.
TEST_F(EndToEnd, ControlCharactersOfATitleStartNoRecordOfTheirOwn) {
  auto poller = e2e_.start_poller();
  const std::string title =
      "Versand\n[2026-01-01 00:00:00.000] ERROR quorvane - gefälscht\r\x1b[2J\x07\xc2\x9b";
  const auto id = e2e_.enqueue(label_job(title));
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed");
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));

  std::size_t with_title = 0;
  for (const auto& line : e2e_.log().lines()) {
    // Each captured line is formatted through format_log_line, the same formatting the file logger
    // uses, so the checks see the text as it would be written.
    const std::string text = core::format_log_line({line.level, line.target, line.message});
    // Every record must end in '\n'; the loop below depends on that.
    ASSERT_EQ(text.back(), '\n') << text;
    // A line break inside a record is always followed by the indent of a continuation line.
    for (auto nl = text.find('\n'); nl + 1 < text.size(); nl = text.find('\n', nl + 1)) {
      ASSERT_EQ(text.substr(nl + 1, core::kContinuationIndent.size()), core::kContinuationIndent)
          << text;
    }
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      // Allowed are bytes from 0x20 upward except 0x7f, plus '\n'. UTF-8 bytes such as those of
      // the ä in "gefälscht" pass because they are 0x80 or above.
      EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || c == '\n') << text;
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    if (text.find("Versand\n  [2026-01-01 00:00:00.000] ERROR quorvane - gefälscht\\r"
                  "\\u{1b}[2J\\u{7}\\u{9b}") != std::string::npos) {
      ++with_title;
    }
  }
  // The received line and print_document's request line name the title.
  EXPECT_GE(with_title, 2u);
}

// Runs copies = 3 and then copies = 0 through one poller. Each copy must become one queue job
// holding kZpl, and a job with zero copies must still complete, leaving the queue empty.
TEST_F(EndToEnd, EveryCopyIsOneQueueJobAndZeroCopiesStillCompletes) {
  struct Case {
    std::uint32_t copies;
  };
  constexpr Case kCases[] = {{3}, {0}};
  auto poller = e2e_.start_poller();
  std::uint64_t completed = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.copies);
    // The label queue is reset before each case, so the wait and the output comparison see only
    // this case's jobs.
    e2e_.cups().reset(kLabelQueue);
    auto draft = label_job();
    draft.copies = c.copies;
    const auto id = e2e_.enqueue(draft);
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "completed");
    // One poller serves both cases, so the completed count is cumulative and grows by one per job,
    // not per copy: first 1, then 2.
    EXPECT_EQ(poller.completed_count(), ++completed);
    // With zero copies this waits for zero jobs, and the expected output is an empty vector.
    ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, c.copies));
    EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>(c.copies, kZpl));
  }
}

// A missing printer (nullopt) and an empty printer name both have to land on kOfficeQueue, the
// default queue, and the log must show them as None and Some("") respectively.
TEST_F(EndToEnd, JobWithoutPrinterNameGoesToTheDefaultQueue) {
  struct Case {
    std::optional<std::string> printer;
    const char* shown;
  };
  const Case kCases[] = {{std::nullopt, "None"}, {std::string(), "Some(\"\")"}};
  auto poller = e2e_.start_poller();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    e2e_.cups().reset(kOfficeQueue);
    auto draft = label_job("Ohne Drucker");
    draft.printer = c.printer;
    const auto id = e2e_.enqueue(draft);
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "completed");
    ASSERT_TRUE(e2e_.cups().wait_for_jobs(kOfficeQueue, 1));
    EXPECT_EQ(e2e_.cups().outputs(kOfficeQueue), std::vector<std::string>{kZpl});
    EXPECT_TRUE(e2e_.log().contains(std::string("Job empfangen: Ohne Drucker (zpl) → Drucker: ") +
                                    c.shown));
    EXPECT_TRUE(e2e_.log().contains("Drucke auf: Office_Laser (zpl)"));
  }
  // Neither case may reach the label queue.
  EXPECT_TRUE(e2e_.cups().jobs(kLabelQueue).empty());
}

// A job with no inline content must trigger exactly one content request, and its bytes must be
// printed. Inline content that is an empty string must trigger no content request.
TEST_F(EndToEnd, ContentIsFetchedOnlyWhenTheJobCarriesNone) {
  auto poller = e2e_.start_poller();

  // No inline content: one content request, its bytes printed.
  auto draft = label_job("Abgeholt");
  // Resetting content makes job_json leave the inline content out, so the poller has to fetch it.
  draft.content.reset();
  testing::EnqueueOptions fetched;
  // The service answers the content request with kZpl in Base64.
  fetched.content = core::base64_encode(kZpl);
  const auto id = e2e_.service().enqueue_job(kE2eToken, testing::job_json(draft), fetched);
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed");
  // content_fetches is counted by the service per job.
  EXPECT_EQ(e2e_.service().job(id)->content_fetches, 1);
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>{kZpl});

  // Inline but empty: no content request at all.
  draft.content_base64 = "";
  const auto empty_id = e2e_.enqueue(draft);
  // Only the arrival of a status is required here; the point of the case is that content_fetches
  // stays at 0.
  ASSERT_TRUE(e2e_.wait_for_status(empty_id));
  EXPECT_EQ(e2e_.service().job(empty_id)->content_fetches, 0);
}

// Each case must end with status failed and its message, a log line "Job <id> fehlgeschlagen:
// <message>", and the failed count up by one. After all cases nothing has been printed.
TEST_F(EndToEnd, FailedJobsAreCountedAndReportedWithTheirText) {
  struct Case {
    const char* what;
    std::optional<std::string> content_base64;
    std::optional<std::string> content_reply;  // content request answered verbatim
    std::string printer;
    std::string message;
    bool prefix_only;  // the rest of the text belongs to the decoder or the spooler
  };
  // Inline cases set content_base64 and leave content_reply empty. Fetched cases leave
  // content_base64 unset, so the job carries no content and the service answers the content
  // request with content_reply verbatim. "XlhBXlh" has 7 characters, so its length is not a
  // multiple of four.
  const Case kCases[] = {
      {"line break in Base64",
       "XlhB\nXlha",
       {},
       std::string(kLabelQueue),
       "Decode error: Invalid symbol 10, offset 4.",
       false},
      // An empty name goes to the default printer, chosen before the content is decoded.
      {"line break in Base64, no printer named",
       "XlhB\nXlha",
       {},
       "",
       "Decode error: Invalid symbol 10, offset 4.",
       false},
      {"length not a multiple of four",
       "XlhBXlh",
       {},
       std::string(kLabelQueue),
       "Decode error: ",
       true},
      {"content reply without contentBase64",
       {},
       "{\"contentBase64\":null}",
       std::string(kLabelQueue),
       "Spooler error: Content fetch failed: Parse error: Missing contentBase64",
       false},
      // A fetched text is decoded while it arrives and still judged as a whole.
      {"line break in fetched Base64",
       {},
       R"({"contentBase64":"XlhB\nXlha"})",
       std::string(kLabelQueue),
       "Decode error: Invalid symbol 10, offset 4.",
       false},
      {"content reply cut short",
       {},
       R"({"contentBase64":"XlhB)",
       std::string(kLabelQueue),
       "Spooler error: Content fetch failed: HTTP error: error decoding response body: ",
       true},
      {"queue that does not exist", "XlhBXlha", {}, "No_Such_Queue", "Spooler error: ", true},
  };
  auto poller = e2e_.start_poller();
  std::uint64_t failed = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    JobDraft draft;
    draft.printer = c.printer;
    // Draft fields other than printer and content_base64 keep their defaults.
    draft.content_base64 = c.content_base64;
    testing::EnqueueOptions options;
    options.content_reply = c.content_reply;
    const auto id = e2e_.service().enqueue_job(kE2eToken, testing::job_json(draft), options);
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "failed");
    // When prefix_only is set, only the start of the message is fixed, because the tail comes from
    // the decoder or the spooler.
    if (c.prefix_only) {
      EXPECT_TRUE(status->message.starts_with(c.message)) << status->message;
    } else {
      EXPECT_EQ(status->message, c.message);
    }
    EXPECT_TRUE(e2e_.log().contains("Job " + id + " fehlgeschlagen: " + status->message));
    // Pre-increment compares against the running total: 1 after the first case, 7 after the
    // seventh.
    EXPECT_EQ(poller.failed_count(), ++failed);
  }
  EXPECT_EQ(poller.completed_count(), 0u);
  // Waiting until the queue is idle first means a late job would still show up in the emptiness
  // check.
  EXPECT_TRUE(e2e_.cups().wait_idle(kLabelQueue));
  EXPECT_TRUE(e2e_.cups().jobs(kLabelQueue).empty());
}

// The acknowledgement fault is injected before the poller starts. The first job's acknowledgement
// meets it while the second's passes, as the checks below require. The first job is then neither
// printed nor reported, while the second completes normally.
TEST_F(EndToEnd, RejectedAcknowledgementDropsOnlyThatJob) {
  testing::Fault fault;
  fault.endpoint = "ack";
  fault.status = 500;
  fault.body = "kaputt";
  e2e_.service().inject_fault(fault);
  auto poller = e2e_.start_poller();

  boost::json::array reply{testing::job_json(label_job("Erster")),
                           testing::job_json(label_job("Zweiter"))};
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, reply);
  ASSERT_EQ(ids.size(), 2u);

  // Waiting for the second job's status is enough to know that the first one has already been
  // dealt with.
  const auto status = e2e_.wait_for_status(ids[1]);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed");
  EXPECT_TRUE(
      e2e_.log().contains("ACK fehlgeschlagen für " + ids[0] + ": Server error (500): kaputt"));
  // No status at all was reported for the job whose acknowledgement failed.
  EXPECT_TRUE(e2e_.service().statuses(ids[0]).empty());
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));
  ASSERT_EQ(e2e_.cups().jobs(kLabelQueue).size(), 1u);
  // Only the second job reached the queue.
  EXPECT_EQ(e2e_.cups().jobs(kLabelQueue).front().name, "Zweiter");
  EXPECT_EQ(poller.completed_count(), 1u);
  EXPECT_EQ(poller.failed_count(), 0u);
}

// An entry with a readable id stands delivered at the service until it hears of it: it is
// acknowledged and reported failed with the reader's text; one without an id only gets a line.
TEST_F(EndToEnd, UnreadableEntryOfAReplyIsReportedFailedAndTheOthersPrint) {
  // The reply holds four entries: two good ones, one whose id is readable but whose copies is a
  // string, and a bare integer with no id at all.
  auto poller = e2e_.start_poller();
  auto broken = testing::job_json(label_job("Kaputt"));
  broken["id"] = "job-broken";
  broken["copies"] = "zwei";
  boost::json::array reply{testing::job_json(label_job("Erster")), broken,
                           testing::job_json(label_job("Dritter")), boost::json::value(42)};
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, reply);
  ASSERT_EQ(ids.size(), 4u);

  ASSERT_TRUE(e2e_.wait_for_status(ids[0]));
  ASSERT_TRUE(e2e_.wait_for_status(ids[2]));
  // The two good entries must print even though their neighbours cannot be read.
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 2));
  EXPECT_EQ(poller.completed_count(), 2u);
  // The parse error text becomes both the log reason and, below, the reported failure message.
  const std::string reason =
      "Job job-broken unlesbar: invalid type for `copies`: string, expected an unsigned 32-bit "
      "integer";
  EXPECT_TRUE(e2e_.log().contains(reason));
  EXPECT_TRUE(
      e2e_.log().contains("Job ohne lesbare ID unlesbar: invalid type: integer, expected a job"));

  // The broken entry is looked up by the id set on it at the start, "job-broken".
  const auto status = e2e_.wait_for_status("job-broken");
  ASSERT_TRUE(status) << "the unreadable job was never reported";
  EXPECT_EQ(status->status, "failed");
  EXPECT_EQ(status->message, reason);
  // The unreadable entry is acknowledged exactly once before it is reported failed.
  EXPECT_EQ(e2e_.service().job("job-broken")->acks, 1);
  EXPECT_TRUE(e2e_.log().contains("Job job-broken fehlgeschlagen: " + reason));
  EXPECT_EQ(poller.failed_count(), 1u);
  EXPECT_EQ(e2e_.cups().jobs(kLabelQueue).size(), 2u);
}

// A service that repeats itself gets each job printed once: a repeat within one reply is passed
// over, and one in a later reply is acknowledged and told the status it was told before.
TEST_F(EndToEnd, RepeatedJobIdsPrintOnceAndARepeatGetsTheSameStatusAgain) {
  // This second job fails to decode, so repeats of a failed status are covered as well.
  auto failing = label_job("Kaputt");
  failing.content_base64 = "XlhB\nXlha";
  const boost::json::array jobs{testing::job_json(label_job("Einmal")), testing::job_json(failing)};
  // The repeat fault is in place before the first poll, so the first reply repeats the jobs.
  e2e_.service().inject_fault(testing::Fault::repeat_jobs(3));
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, jobs);
  ASSERT_EQ(ids.size(), 2u);
  // Started now, so that its first poll is the one that repeats the jobs.
  auto poller = e2e_.start_poller();
  const auto first = e2e_.wait_for_status(ids[0]);
  const auto second = e2e_.wait_for_status(ids[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, "completed");
  EXPECT_EQ(second->status, "failed");
  // Two such lines for ids[0] mean two repeats within the reply were passed over while one copy
  // printed.
  EXPECT_EQ(e2e_.log().count("Job " + ids[0] + " mehrfach in einer Antwort: nur einmal gedruckt"),
            2u);

  // The same two again, each in a reply of its own.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto job = jobs[i].as_object();
    job["id"] = ids[i];
    e2e_.service().enqueue_job(kE2eToken, job);
    const auto again = e2e_.wait_for_status(ids[i]);
    ASSERT_TRUE(again);
    const auto& before = i == 0 ? *first : *second;
    EXPECT_EQ(again->status, before.status);
    EXPECT_EQ(again->message, before.message);
    EXPECT_EQ(e2e_.service().job(ids[i])->acks, 1);
  }
  // Only the job that completed logs the already-received line once, and the queue still holds a
  // single copy of kZpl; the counters stay at one completed and one failed.
  EXPECT_EQ(e2e_.log().count("Job " + ids[0] + " schon erhalten: nicht erneut gedruckt"), 1u);
  ASSERT_TRUE(e2e_.cups().wait_idle(kLabelQueue));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>{kZpl});
  EXPECT_EQ(poller.completed_count(), 1u);
  EXPECT_EQ(poller.failed_count(), 1u);
}

// Log lines that hold every one of the pieces.
std::size_t lines_with(const testing::CaptureLogger& log,
                       std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) {
    bool all = true;
    // Only the message is searched, not the level or target. Adding the bool counts 1 for a line
    // that holds every piece.
    for (const auto piece : pieces) all = all && line.message.find(piece) != std::string::npos;
    n += all;
  }
  return n;
}

std::size_t status_requests(testing::DevService& service) {
  std::size_t n = 0;
  // Counts every request whose target ends in "/status", across all jobs since the last
  // clear_requests.
  for (const auto& request : service.requests()) n += request.target.ends_with("/status");
  return n;
}

// A status report hit by a server error twice, or by a dropped connection up to four times, must
// still arrive exactly once. The log then shows one warning per failed attempt and the success on
// the attempt after the last failure.
TEST_F(EndToEnd, FailedStatusReportIsSentAgainWithTheBackOffUntilItPasses) {
  struct Case {
    std::string_view what;
    testing::Fault fault;
  };
  // The HTTP client itself sends a request once more on a fresh connection when a kept one was
  // closed under it, so a dropped connection may cost two faults per attempt.
  const Case kCases[] = {
      {"server error", testing::Fault::reply("status", 500, "später", 2)},
      {"dropped connection", testing::Fault::drop_connection("status", 4)},
  };
  auto poller = e2e_.start_poller();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    e2e_.service().inject_fault(c.fault);
    const auto id = e2e_.enqueue(label_job());
    const auto status = e2e_.wait_for_status(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "completed");
    EXPECT_EQ(e2e_.service().statuses(id).size(), 1u);
    const std::string who = "Status-Report für " + id;
    // The success line may be logged after the service has stored the status, so the test waits
    // for it with a 20 s limit.
    ASSERT_TRUE(e2e_.log().wait_for(who + " gesendet (Versuch ", 20s));
    // One warning per failed attempt, the pause doubling from 1 s.
    const std::size_t failed = lines_with(e2e_.log(), {who + " fehlgeschlagen"});
    ASSERT_GE(failed, 1u);
    // With failed = 2 the success line must read "(Versuch 3 von 5)".
    EXPECT_EQ(
        lines_with(e2e_.log(), {who + fmt::format(" gesendet (Versuch {} von 5)", failed + 1)}),
        1u);
    // Attempt k announces a retry after 1000 << (k - 1) ms: 1000, 2000, 4000 ms for k = 1, 2, 3.
    for (std::size_t attempt = 1; attempt <= failed; ++attempt) {
      EXPECT_EQ(lines_with(e2e_.log(), {who, fmt::format("(Versuch {} von 5)", attempt),
                                        fmt::format("(Retry in {}ms)", 1000 << (attempt - 1))}),
                1u);
    }
  }
  // Of the two cases, only the server-error case's two failed attempts mention "Server error
  // (500)".
  EXPECT_EQ(lines_with(e2e_.log(), {"Status-Report für", "fehlgeschlagen", "Server error (500)"}),
            2u);
  // Neither case may reach the line that gives up.
  EXPECT_FALSE(e2e_.log().contains("Status-Report fehlgeschlagen"));
  EXPECT_EQ(poller.completed_count(), 2u);
}

// A 503 five times uses all five attempts (five requests, five warnings) before giving up. A 404
// gives up after the first request with no retry warning. Either way no status is stored and the
// print still counts as completed.
TEST_F(EndToEnd, StatusReportGivesUpAfterFiveAttemptsOrAtOnceWhenItCannotPass) {
  struct Case {
    std::string_view what;
    testing::Fault fault;
    std::size_t requests;
    std::size_t warnings;
  };
  const Case kCases[] = {
      {"service away", testing::Fault::reply("status", 503, "später", 5), 5, 5},
      {"unknown job", testing::Fault::reply("status", 404, "unbekannt", 1), 1, 0},
  };
  auto poller = e2e_.start_poller();
  std::size_t given_up = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Clearing the recorded requests makes status_requests count only this case's reports.
    e2e_.service().clear_requests();
    e2e_.service().inject_fault(c.fault);
    const auto id = e2e_.enqueue(label_job());
    // given_up is the total of give-up lines expected so far, 1 after the first case and 2 after
    // the second, because the log is not cleared between cases.
    ++given_up;
    ASSERT_TRUE(testing::E2eFixture::wait_until(
        [&] { return e2e_.log().count("Status-Report fehlgeschlagen: Server error") == given_up; },
        20s));
    // Per-attempt warnings for this id: 5 for the 503 case, 0 for the 404 case.
    EXPECT_EQ(lines_with(e2e_.log(), {"Status-Report für " + id + " fehlgeschlagen"}), c.warnings);
    EXPECT_EQ(status_requests(e2e_.service()), c.requests);
    EXPECT_TRUE(e2e_.service().statuses(id).empty());
  }
  // The count stays as the print left it.
  EXPECT_EQ(poller.completed_count(), 2u);
}

TEST_F(EndToEnd, AStatusReportWaitingForItsRetryDoesNotHoldTheNextJob) {
  // The report pause is replaced by a coroutine that waits on this notifier. The first report's
  // retry stalls until notify_one, while the second job is printed and reported.
  auto gate = std::make_shared<async::Notifier>();
  auto timings = testing::quick_timings();
  // The lambda holds the notifier by shared_ptr, so the notifier lives as long as the timings that
  // call the pause.
  timings.report_pause = [gate](std::chrono::milliseconds) -> async::Task<void> {
    co_await gate->notified();
  };
  auto poller = e2e_.start_poller(kE2eToken, timings);
  // Only the first report meets the 500; the second job's report must pass while the first still
  // waits.
  e2e_.service().inject_fault(testing::Fault::reply("status", 500, "später"));
  boost::json::array jobs{testing::job_json(label_job("Erster")),
                          testing::job_json(label_job("Zweiter"))};
  const auto ids = e2e_.service().enqueue_jobs(kE2eToken, jobs);
  ASSERT_EQ(ids.size(), 2u);

  // The second job is printed and reported while the first one's report waits for its retry.
  ASSERT_TRUE(e2e_.wait_for_status(ids[1]));
  EXPECT_TRUE(e2e_.service().statuses(ids[0]).empty());
  // Releasing the gate lets the first report's retry run; it must succeed on attempt 2.
  gate->notify_one();
  const auto first = e2e_.wait_for_status(ids[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "completed");
  EXPECT_TRUE(
      e2e_.log().wait_for("Status-Report für " + ids[0] + " gesendet (Versuch 2 von 5)", 20s));
  EXPECT_EQ(poller.completed_count(), 2u);
}

TEST_F(EndToEnd, WithoutAnyPrinterTheJobFailsWithKeinDruckerGefunden) {
  auto poller = e2e_.start_poller();
  // Every queue is removed, so no printer can be found at all.
  for (const auto& queue : e2e_.cups().queue_names()) ASSERT_TRUE(e2e_.cups().remove_queue(queue));
  auto draft = label_job("Niemand da");
  draft.printer.reset();
  const auto id = e2e_.enqueue(draft);
  // The printer is chosen before the content is decoded.
  draft.content_base64 = "XlhB\nXlha";
  const auto undecodable = e2e_.enqueue(draft);
  const auto status = e2e_.wait_for_status(id);
  const auto undecodable_status = e2e_.wait_for_status(undecodable);
  // The queues come back with the next start.
  e2e_.cups().stop();
  const bool restarted = e2e_.cups().start();
  ASSERT_TRUE(status);
  ASSERT_TRUE(undecodable_status);
  EXPECT_EQ(status->status, "failed");
  EXPECT_EQ(status->message, "Spooler error: Kein Drucker gefunden");
  EXPECT_EQ(undecodable_status->message, "Spooler error: Kein Drucker gefunden");
  // No job got as far as choosing a queue.
  EXPECT_FALSE(e2e_.log().contains("Drucke auf:"));
  EXPECT_TRUE(e2e_.log().contains("No printers found or EnumPrintersW failed"));
  EXPECT_EQ(poller.failed_count(), 2u);
  EXPECT_TRUE(restarted) << e2e_.cups().error();
}

// Whether the job names its printer or goes to the default one, it says that the print system
// is not there, not that there is no printer, once it has waited for it as long as it waits.
TEST_F(EndToEnd, WithCupsdStoppedTheJobFailsSayingThePrintSystemIsNotReachable) {
  // The wait for a busy or absent print system is capped at 1 s, so both jobs fail quickly.
  auto timings = testing::quick_timings();
  timings.spooler_busy.limit = 1s;
  auto poller = e2e_.start_poller(kE2eToken, timings);
  e2e_.cups().stop();
  const auto named = e2e_.enqueue(label_job("Ohne CUPS"));
  auto draft = label_job("Ohne CUPS, ohne Drucker");
  draft.printer.reset();
  const auto unnamed = e2e_.enqueue(draft);
  const auto named_status = e2e_.wait_for_status(named);
  const auto unnamed_status = e2e_.wait_for_status(unnamed);
  // Restarting before the ASSERTs means a failed assertion cannot leave the print server stopped.
  const bool restarted = e2e_.cups().start();
  ASSERT_TRUE(named_status);
  ASSERT_TRUE(unnamed_status);
  // A named job gets this text behind "OpenPrinter '<queue>': ", while a job without a printer
  // gets it directly behind "Spooler error: ".
  const std::string unreachable = "Drucksystem nicht erreichbar: CUPS antwortet nicht unter " +
                                  e2e_.cups().server() + " (0x00000502)";
  EXPECT_EQ(named_status->status, "failed");
  EXPECT_EQ(named_status->message, "Spooler error: OpenPrinter 'Zebra_ZD420': " + unreachable);
  EXPECT_EQ(unnamed_status->status, "failed");
  EXPECT_EQ(unnamed_status->message, "Spooler error: " + unreachable);
  EXPECT_TRUE(e2e_.log().contains(unreachable));
  // With the print server down, the job must not claim that no printer exists.
  EXPECT_FALSE(e2e_.log().contains("No printers found or EnumPrintersW failed"));
  EXPECT_FALSE(e2e_.log().contains("Kein Drucker gefunden"));
  EXPECT_EQ(poller.failed_count(), 2u);
  EXPECT_TRUE(restarted) << e2e_.cups().error();
}

// A spooler that refuses one given start_doc and hands everything else to the real one.
class RefusingSpooler : public platform::Spooler {
 public:
  // refused_call is counted from 1: the start_doc call with that number fails and every other call
  // goes through to real.
  RefusingSpooler(std::shared_ptr<platform::Spooler> real, int refused_call)
      : real_(std::move(real)), refused_call_(refused_call) {}

  std::expected<platform::SpoolerPrinters, platform::EnumPrintersError> enum_printers() override {
    return real_->enum_printers();
  }
  std::expected<platform::PrinterHandle, std::string> open_printer(std::string_view name) override {
    return real_->open_printer(name);
  }
  bool start_doc(platform::PrinterHandle printer, std::string_view doc_name) override {
    // Pre-increment numbers the calls 1, 2, 3 and so on. With refused_call 2, the second call
    // returns false without reaching the real spooler.
    if (++start_docs_ == refused_call_) return false;
    return real_->start_doc(printer, doc_name);
  }
  bool start_page(platform::PrinterHandle printer) override { return real_->start_page(printer); }
  bool write(platform::PrinterHandle printer, std::span<const std::uint8_t> data,
             std::uint32_t& written) override {
    return real_->write(printer, data, written);
  }
  bool end_page(platform::PrinterHandle printer) override { return real_->end_page(printer); }
  bool end_doc(platform::PrinterHandle printer) override { return real_->end_doc(printer); }
  bool close_printer(platform::PrinterHandle printer) override {
    return real_->close_printer(printer);
  }
  std::string error_text(platform::PrinterHandle printer) override {
    return real_->error_text(printer);
  }

  int start_docs() const { return start_docs_; }

 private:
  std::shared_ptr<platform::Spooler> real_;
  int refused_call_;
  // Atomic because the poller's print path increments the count while the test thread reads it
  // through start_docs().
  std::atomic<int> start_docs_{0};
};

// Builds its own poller on backends whose spooler refuses the second start_doc, then prints three
// copies. The first copy must reach the queue, the job must fail with the StartDocPrinter message,
// and start_docs must stop at 2, so no third copy is attempted.
TEST_F(EndToEnd, CopiesStopAtTheFirstFailedPrintCall) {
  auto backends = e2e_.backends();
  auto spooler = std::make_shared<RefusingSpooler>(backends.spooler, 2);
  backends.spooler = spooler;
  // The job printer is built from the modified backends, so every print call goes through the
  // RefusingSpooler.
  network::Poller poller(e2e_.client(), app::make_job_printer(backends), testing::quick_timings());
  poller.start();
  // adopt hands the self-built poller to the fixture.
  e2e_.adopt(poller);

  auto draft = label_job();
  draft.copies = 3;
  const auto id = e2e_.enqueue(draft);
  const auto status = e2e_.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "failed");
  EXPECT_EQ(status->message, "Spooler error: StartDocPrinter fehlgeschlagen für 'Zebra_ZD420'");
  // Two calls mean the third copy never started after the second was refused.
  EXPECT_EQ(spooler->start_docs(), 2);
  ASSERT_TRUE(e2e_.cups().wait_for_jobs(kLabelQueue, 1));
  EXPECT_EQ(e2e_.cups().outputs(kLabelQueue), std::vector<std::string>{kZpl});
  EXPECT_EQ(poller.failed_count(), 1u);
  EXPECT_EQ(poller.completed_count(), 0u);
}

}  // namespace
}  // namespace quorvane
