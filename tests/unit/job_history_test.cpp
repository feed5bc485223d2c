/*
 * Tests JobHistory, a bounded list of job rows read newest first. printing() puts a job's row at
 * the top, or moves an existing row there, and finished() sets the outcome on the row with that
 * job id. The helpers build a PollJob and reduce a history to its ids. Together they check the
 * order, the bound, that each outcome lands on the matching row, and the fallbacks shown when a
 * job leaves the printer or document type open.
 */
#include "network/job_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

using network::HistoryEntry;
using network::JobHistory;
using network::PollJob;

// Every field comes from the arguments. The title "Titel <id>" lets a row be traced back to the
// job that made it.
PollJob job(std::string id, std::optional<std::string> printer = std::nullopt,
            std::string document_type = "invoice") {
  PollJob j;
  j.id = id;
  j.title = "Titel " + id;
  j.printerName = std::move(printer);
  j.contentType = "pdf";
  j.documentType = std::move(document_type);
  return j;
}

std::vector<std::string> ids(const JobHistory& history) {
  std::vector<std::string> out;
  for (const auto& e : history.newest_first()) out.push_back(e.job_id);
  return out;
}

TEST(JobHistory, NewestFirstBoundedAndEachOutcomeOnItsRow) {
  JobHistory history(3);
  // With a bound of 3, adding jobs "1" to "4" pushes "1" out, which leaves 4, 3, 2.
  for (const char* id : {"1", "2", "3", "4"}) history.printing(job(id, "Kasse"));
  EXPECT_EQ(ids(history), (std::vector<std::string>{"4", "3", "2"})) << "the oldest goes first";

  history.finished("3", std::unexpected(std::string("Kein Drucker gefunden")));
  history.finished("4", {});
  // Job "1" is no longer held, so this outcome has no row to change and must not add one.
  history.finished("1", {});  // gone from the bound: nothing changes
  const auto rows = history.newest_first();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, HistoryEntry::State::Completed);
  EXPECT_EQ(rows[0].error, std::nullopt);
  EXPECT_EQ(rows[1].state, HistoryEntry::State::Failed);
  EXPECT_EQ(rows[1].error, "Kein Drucker gefunden");
  EXPECT_EQ(rows[2].state, HistoryEntry::State::Printing);
  EXPECT_EQ(rows[2].title, "Titel 2");
  EXPECT_EQ(rows[2].printer, "Kasse");
  EXPECT_EQ(rows[2].type, "invoice");
  // The row's time text is exactly eight characters long.
  EXPECT_EQ(rows[2].time.size(), 8u);

  // A job delivered again is one row, printing again at the top.
  history.printing(job("3", "Kasse"));
  EXPECT_EQ(ids(history), (std::vector<std::string>{"3", "4", "2"}));
  EXPECT_EQ(history.newest_first()[0].state, HistoryEntry::State::Printing);
  EXPECT_EQ(history.newest_first()[0].error, std::nullopt);
}

TEST(JobHistory, RowSaysWhereAndWhatWhenTheJobLeavesItOpen) {
  struct Case {
    std::optional<std::string> printer;
    std::string document_type;
    std::string shown_printer;
    std::string shown_type;
  };
  // An absent printer and an empty printer both show as "Standarddrucker". An empty document type
  // falls back to the content type "pdf" that job() sets.
  const std::vector<Case> cases = {
      {std::nullopt, "", "Standarddrucker", "pdf"},
      {std::string(), "label", "Standarddrucker", "label"},
      {std::string("Zebra"), "label", "Zebra", "label"},
  };
  for (const auto& c : cases) {
    JobHistory history;
    history.printing(job("1", c.printer, c.document_type));
    // at(0) makes an empty history fail with an exception instead of reading past the end.
    const auto row = history.newest_first().at(0);
    EXPECT_EQ(row.printer, c.shown_printer);
    EXPECT_EQ(row.type, c.shown_type);
  }
}

}  // namespace
}  // namespace quorvane
