/*
 * Checks PollJob::from_json against a table of JSON texts, each mapped either to the exact PollJob
 * it must yield or to std::nullopt when it must be refused. Most objects come from the
 * FULL_JOB_THEN macro, which appends members after the complete object so that a repeated key
 * replaces one field. Most expected jobs come from job_with, which edits one field of full_job.
 * The cases pin down the number ranges and types of copies and contentSizeBytes, which text fields
 * may be null or absent, case-sensitive keys, ignored unknown keys and the eight-element array
 * form. PrintTo lets GoogleTest show a PollJob when a comparison fails.
 */
#include "network/poll_job.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <optional>
#include <ostream>
#include <string_view>

namespace quorvane::network {

// Declared in PollJob's own namespace rather than the anonymous one, so GoogleTest finds it by
// argument-dependent lookup; absent optional texts print as <absent>, which keeps them distinct
// from empty strings.
void PrintTo(const PollJob& job, std::ostream* os) {
  *os << "{id=" << job.id << " title=" << job.title
      << " printerName=" << job.printerName.value_or("<absent>")
      << " contentType=" << job.contentType
      << " contentBase64=" << job.contentBase64.value_or("<absent>")
      << " contentSizeBytes=" << job.contentSizeBytes << " copies=" << job.copies
      << " documentType=" << job.documentType << "}";
}

namespace {

PollJob full_job() {
  // The field order here matches the positional order that the "array of eight" case expects: id,
  // title, printerName, contentType, contentBase64, contentSizeBytes, copies, documentType.
  return PollJob{"j1", "Receipt", "Printer A", "application/pdf", "QUJD", 3, 2, "invoice"};
}

template <class F>
PollJob job_with(F change) {
  PollJob job = full_job();
  change(job);
  return job;
}

struct Case {
  std::string_view name;
  std::string_view json;
  // std::nullopt means from_json must refuse the input.
  std::optional<PollJob> expected;
};

// The object with every field, then the given members; a repeated key overrides (last wins).
#define FULL_JOB_THEN(...)                                                                 \
  "{\"id\":\"j1\",\"title\":\"Receipt\",\"printerName\":\"Printer A\","                    \
  "\"contentType\":\"application/pdf\",\"contentBase64\":\"QUJD\",\"contentSizeBytes\":3," \
  "\"copies\":2,\"documentType\":\"invoice\"" __VA_ARGS__ "}"

// copies is optional and defaults to 1 but must be a JSON integer from 0 to 4294967295: 2.0 and
// 1e0 fail because the parser reads them as doubles, and 4294967296 is one past the u32 range.
// contentSizeBytes is required and accepts the whole u64 range; 18446744073709551616 no longer
// fits an integer and is refused. printerName and contentBase64 take null or absence as an empty
// optional, while "" stays an empty string.
const Case kCases[] = {
    {"full object", FULL_JOB_THEN(), full_job()},
    {"member order does not matter",
     R"({"documentType":"invoice","copies":2,"contentSizeBytes":3,"contentBase64":"QUJD",
         "contentType":"application/pdf","printerName":"Printer A","title":"Receipt","id":"j1"})",
     full_job()},
    {"copies missing is 1",
     R"({"id":"j1","title":"Receipt","printerName":"Printer A","contentType":"application/pdf",
         "contentBase64":"QUJD","contentSizeBytes":3,"documentType":"invoice"})",
     job_with([](PollJob& j) { j.copies = 1; })},
    {"copies 0", FULL_JOB_THEN(",\"copies\":0"), job_with([](PollJob& j) { j.copies = 0; })},
    {"copies max", FULL_JOB_THEN(",\"copies\":4294967295"),
     job_with([](PollJob& j) { j.copies = 4294967295u; })},
    {"copies null", FULL_JOB_THEN(",\"copies\":null"), std::nullopt},
    {"copies negative", FULL_JOB_THEN(",\"copies\":-1"), std::nullopt},
    {"copies above u32", FULL_JOB_THEN(",\"copies\":4294967296"), std::nullopt},
    {"copies 2.0", FULL_JOB_THEN(",\"copies\":2.0"), std::nullopt},
    {"copies 1e0", FULL_JOB_THEN(",\"copies\":1e0"), std::nullopt},
    {"copies string", FULL_JOB_THEN(",\"copies\":\"2\""), std::nullopt},
    {"contentSizeBytes missing",
     R"({"id":"j1","title":"Receipt","contentType":"application/pdf","documentType":"invoice"})",
     std::nullopt},
    {"contentSizeBytes 0", FULL_JOB_THEN(",\"contentSizeBytes\":0"),
     job_with([](PollJob& j) { j.contentSizeBytes = 0; })},
    {"contentSizeBytes u64 max", FULL_JOB_THEN(",\"contentSizeBytes\":18446744073709551615"),
     job_with([](PollJob& j) { j.contentSizeBytes = 18446744073709551615ull; })},
    {"contentSizeBytes above u64", FULL_JOB_THEN(",\"contentSizeBytes\":18446744073709551616"),
     std::nullopt},
    {"contentSizeBytes negative", FULL_JOB_THEN(",\"contentSizeBytes\":-1"), std::nullopt},
    {"contentSizeBytes fraction", FULL_JOB_THEN(",\"contentSizeBytes\":1.5"), std::nullopt},
    {"contentSizeBytes exponent", FULL_JOB_THEN(",\"contentSizeBytes\":1e3"), std::nullopt},
    {"contentSizeBytes digit string", FULL_JOB_THEN(",\"contentSizeBytes\":\"3\""), std::nullopt},
    {"contentSizeBytes null", FULL_JOB_THEN(",\"contentSizeBytes\":null"), std::nullopt},
    {"printerName null", FULL_JOB_THEN(",\"printerName\":null"),
     job_with([](PollJob& j) { j.printerName.reset(); })},
    {"printerName missing",
     R"({"id":"j1","title":"Receipt","contentType":"application/pdf","contentBase64":"QUJD",
         "contentSizeBytes":3,"copies":2,"documentType":"invoice"})",
     job_with([](PollJob& j) { j.printerName.reset(); })},
    {"printerName empty", FULL_JOB_THEN(",\"printerName\":\"\""),
     job_with([](PollJob& j) { j.printerName = ""; })},
    {"printerName number", FULL_JOB_THEN(",\"printerName\":5"), std::nullopt},
    {"contentBase64 empty", FULL_JOB_THEN(",\"contentBase64\":\"\""),
     job_with([](PollJob& j) { j.contentBase64 = ""; })},
    {"contentBase64 null", FULL_JOB_THEN(",\"contentBase64\":null"),
     job_with([](PollJob& j) { j.contentBase64.reset(); })},
    {"contentBase64 array", FULL_JOB_THEN(",\"contentBase64\":[]"), std::nullopt},
    {"id null", FULL_JOB_THEN(",\"id\":null"), std::nullopt},
    {"id number", FULL_JOB_THEN(",\"id\":7"), std::nullopt},
    {"documentType bool", FULL_JOB_THEN(",\"documentType\":true"), std::nullopt},
    {"contentType missing",
     R"({"id":"j1","title":"Receipt","contentSizeBytes":3,"documentType":"invoice"})",
     std::nullopt},
    {"Title is not title",
     R"({"id":"j1","Title":"Receipt","contentType":"application/pdf","contentSizeBytes":3,
         "documentType":"invoice"})",
     std::nullopt},
    {"unknown keys ignored whatever their value",
     FULL_JOB_THEN(",\"extra\":{\"a\":[1,2]},\"more\":[null,{}],\"TITLE\":5,\"n\":1.5"),
     full_job()},
    {"repeated title takes the last", FULL_JOB_THEN(",\"title\":\"Second\""),
     job_with([](PollJob& j) { j.title = "Second"; })},
    {"repeated copies: a bad first value is overwritten",
     R"({"copies":"x","id":"j1","title":"Receipt","printerName":"Printer A",
         "contentType":"application/pdf","contentBase64":"QUJD","contentSizeBytes":3,
         "copies":2,"documentType":"invoice"})",
     full_job()},
    {"repeated copies: a bad last value fails", FULL_JOB_THEN(",\"copies\":\"x\""), std::nullopt},
    {"array of eight", R"(["j1","Receipt","Printer A","application/pdf","QUJD",3,2,"invoice"])",
     full_job()},
    {"array with nulls for the optional texts",
     R"(["j1","Receipt",null,"application/pdf",null,3,2,"invoice"])", job_with([](PollJob& j) {
       // Nulls in the array form behave like nulls in the object form: only the two optional texts
       // accept them.
       j.printerName.reset();
       j.contentBase64.reset();
     })},
    {"array of seven", R"(["j1","Receipt","Printer A","application/pdf","QUJD",3,2])",
     std::nullopt},
    {"array of nine", R"(["j1","Receipt","Printer A","application/pdf","QUJD",3,2,"invoice",1])",
     std::nullopt},
    {"array with float copies",
     R"(["j1","Receipt","Printer A","application/pdf","QUJD",3,2.0,"invoice"])", std::nullopt},
    {"array with string size",
     R"(["j1","Receipt","Printer A","application/pdf","QUJD","3",2,"invoice"])", std::nullopt},
    {"empty array", "[]", std::nullopt},
    {"empty object", "{}", std::nullopt},
    {"string", R"("job")", std::nullopt},
    {"number", "42", std::nullopt},
    {"true", "true", std::nullopt},
    {"null", "null", std::nullopt},
};

#undef FULL_JOB_THEN

class PollJobFromJson : public ::testing::TestWithParam<Case> {};

TEST_P(PollJobFromJson, ReadsOrRefuses) {
  const Case& c = GetParam();
  // boost::json::parse throws on malformed text; every entry in kCases is well-formed JSON, so any
  // failure here comes from from_json and not from the parser.
  EXPECT_EQ(PollJob::from_json(boost::json::parse(c.json)), c.expected) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Cases, PollJobFromJson, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                           // GoogleTest parameter names may hold only letters, digits and
                           // underscores, so each other character becomes '_'; for example "copies
                           // 2.0" becomes copies_2_0. Names must stay unique after this mapping.
                           std::string name;
                           for (char ch : param_info.param.name) {
                             // The cast to unsigned char is needed because isalnum has undefined
                             // behaviour for negative char values, such as bytes of non-ASCII
                             // text.
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch
                                                                                         : '_');
                           }
                           return name;
                         });

}  // namespace
}  // namespace quorvane::network
