// The cloud client against the development service over loopback.

#include "network/api_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "core/log.hpp"
#include "network/wire_json.hpp"
#include "support/capture_logger.hpp"
#include "support/devservice_process.hpp"

namespace quorvane::network {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = boost::json;

// The token the fixture's service is started with. client() uses it unless a test passes another.
constexpr std::string_view kToken = "tok-1";

template <class T>
T run(async::Task<T> task) {
  // Runs the task to completion on the calling thread, so each test calls the client
  // synchronously.
  return async::block_on(std::move(task));
}

std::string host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // terminated even when it is cut short. The registration tests compare against this name.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so a condition that is already true returns at
  // once. Otherwise it is retried every 5 ms, and false comes back only once the timeout has
  // passed with it still false.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::set<std::string> header_names(const testing::RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    // Names are lowered so the set compares them without regard to case. A set also folds repeats,
    // which is why the registration test counts the raw headers separately.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

json::object job_object(std::string_view id, std::string_view title = "Beleg") {
  // A complete job object. Tests overwrite or erase single members of it to make variants.
  return json::object{{"id", id},
                      {"title", title},
                      {"printerName", nullptr},
                      {"contentType", "raw"},
                      {"contentBase64", "QUJD"},
                      {"contentSizeBytes", 3},
                      {"documentType", "receipt"}};
}

enum class Op { Register, Heartbeat, Poll, Ack, Content, Status };

// "ok" or the ApiError text.
std::string run_op(const ApiClient& client, Op op) {
  // Success and failure are both turned into one string so the table tests can compare them
  // directly. Any successful result, whatever its value, becomes "ok".
  auto text = [](const auto& result) {
    return result ? std::string("ok") : result.error().to_string();
  };
  // Register is sent with no printers, the job calls use the id "j1", and Status reports success
  // without a message.
  switch (op) {
    case Op::Register:
      return text(run(client.register_client({})));
    case Op::Heartbeat:
      return text(run(client.heartbeat()));
    case Op::Poll:
      return text(run(client.poll()));
    case Op::Ack:
      return text(run(client.ack_job("j1")));
    case Op::Content:
      return text(run(client.fetch_content("j1")));
    case Op::Status:
      return text(run(client.report_status("j1", true, std::nullopt)));
  }
  return {};
}

// The endpoint names that Fault::reply matches on, and that the parameterised test names are built
// from.
const char* endpoint_of(Op op) {
  switch (op) {
    case Op::Register:
      return "register";
    case Op::Heartbeat:
      return "heartbeat";
    case Op::Poll:
      return "poll";
    case Op::Ack:
      return "ack";
    case Op::Content:
      return "content";
    case Op::Status:
      return "status";
  }
  return "any";
}

class ApiClientTest : public ::testing::Test {
 protected:
  // Each test gets its own development service, which starts out with kToken as its one accepted
  // token.
  testing::DevService service_{
      testing::DevServiceOptions::with_tokens({std::string(kToken)}, 300ms)};

  // The defaults give the ordinary client. Tests pass HttpSettings for time and size limits, or
  // another token.
  ApiClient client(const HttpSettings& settings = {}, std::string_view token = kToken) {
    auto created = ApiClient::create(service_.base_url(), token, settings);
    EXPECT_TRUE(created);
    return std::move(*created);
  }
};

TEST_F(ApiClientTest, RegistrationSendsTheExactBodyAndHeaders) {
  // The expected body shows how each printer is classified. A network printer named with ZPL is
  // "thermal", another network printer is "network", and a printer not on the network is "usb"
  // with type "standard".
  const std::vector<WirePrinter> printers = {
      // A network printer whose name says ZPL in capitals: "thermal" by name.
      {"Lager ZPL", false, true, true, false, false, 300},
      // Thermal by classification, but the name says neither word: "standard".
      {"Zebra Label", true, false, true, true, true, 203},
      {"Office Laser", false, true},
      // A printer that writes files is still "usb" when not on the network.
      {"To File", false, false},
  };
  const ApiClient api = client();
  auto registration = run(api.register_client(printers));
  ASSERT_TRUE(registration) << registration.error().to_string();

  const std::string host = host_name();
  // Members appear in alphabetical order at every level, with no blanks, so the body is compared
  // byte for byte.
  const std::string expected =
      R"({"appVersion":"1.0.0","clientName":")" + host +
      R"(","clientType":"windows","machineId":")" + machine_id() +
      R"(","osVersion":"Windows x86_64","printers":[)"
      R"({"capabilities":{"dpi":300,"escpos":false,"pdf":true,"zpl":false},"connectionType":"network","isDefault":false,"name":"Lager ZPL","type":"thermal"},)"
      R"({"capabilities":{"dpi":203,"escpos":true,"pdf":true,"zpl":true},"connectionType":"usb","isDefault":true,"name":"Zebra Label","type":"standard"},)"
      R"({"capabilities":{"dpi":300,"escpos":false,"pdf":true,"zpl":false},"connectionType":"network","isDefault":false,"name":"Office Laser","type":"network"},)"
      R"({"capabilities":{"dpi":300,"escpos":false,"pdf":true,"zpl":false},"connectionType":"usb","isDefault":false,"name":"To File","type":"standard"}]})";

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/quorvane/client/register");
  EXPECT_EQ(request.body, expected);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "Quorvane-Windows/1.0.0");
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header("X-Quorvane-Token"), kToken);
  EXPECT_EQ(request.headers.size(), 6u);  // no header twice, nothing else
  // Host and Content-Length are the two headers here that are not checked by value above.
  EXPECT_EQ(header_names(request),
            (std::set<std::string>{"host", "user-agent", "accept", "x-quorvane-token",
                                   "content-type", "content-length"}));

  // The service answers with its own id and the name it was sent.
  EXPECT_EQ(registration->clientName, host);
  EXPECT_EQ(registration->clientId, service_.clients().at(0).client_id);
  // find(...) + 11 skips the eleven characters of "printers": including the colon. The length
  // stops one short of the end to drop the closing brace. So printers_to_json must give exactly
  // the array text.
  EXPECT_EQ(printers_to_json(printers),
            expected.substr(expected.find("\"printers\":") + 11,
                            expected.size() - expected.find("\"printers\":") - 12));

  // A second registration with no printers sends an empty array and is the second request the
  // service recorded.
  ASSERT_TRUE(run(api.register_client({})));
  EXPECT_TRUE(
      service_.requests().at(1).body.ends_with(R"("osVersion":"Windows x86_64","printers":[]})"));
}

TEST_F(ApiClientTest, RegistrationReplyWithoutNamesFallsBack) {
  const ApiClient api = client();
  // An empty object, an array, and a reply with a number and a null all lack string names. The
  // client then uses the host name it sent and an empty id, and still succeeds.
  for (std::string_view body : {"{}", "[1,2]", R"({"clientName":5,"clientId":null})"}) {
    service_.inject_fault(testing::Fault::reply("register", 200, std::string(body)));
    auto registration = run(api.register_client({}));
    ASSERT_TRUE(registration) << body;
    EXPECT_EQ(registration->clientName, host_name()) << body;
    EXPECT_EQ(registration->clientId, "") << body;
  }
}

TEST_F(ApiClientTest, HeartbeatAndStatusBodiesAreExact) {
  const ApiClient api = client();
  const std::string id = service_.enqueue_job(kToken, job_object("job-7"));
  ASSERT_TRUE(run(api.heartbeat()));
  ASSERT_TRUE(run(api.report_status(id, true, std::nullopt)));
  ASSERT_TRUE(run(api.report_status(id, false, "Drucker \"A\" offline")));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/quorvane/client/heartbeat");
  EXPECT_EQ(requests[0].body, R"({"printerCount":0})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].target, "/api/quorvane/client/jobs/job-7/status");
  // A success without a message still sends "message" as an empty string. The quotes in a failure
  // message are escaped in the body and arrive unescaped at the service.
  EXPECT_EQ(requests[1].body, R"({"message":"","status":"completed"})");
  EXPECT_EQ(requests[2].body, R"({"message":"Drucker \"A\" offline","status":"failed"})");

  const auto statuses = service_.statuses(id);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].status, "failed");
  EXPECT_EQ(statuses[1].message, "Drucker \"A\" offline");
}

TEST_F(ApiClientTest, JobRoundTripWithContentByRequest) {
  const ApiClient api = client();
  json::object job = job_object("job-1");
  // With contentBase64 null in the poll reply, the job carries no content. The content endpoint
  // then serves the value given to with_content.
  job["contentBase64"] = nullptr;
  service_.enqueue_job(kToken, job, testing::EnqueueOptions::with_content("SGFsbG8="));

  auto jobs = run(api.poll());
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 1u);
  // The null members of the poll reply become nullopt in PollJob. One comparison covers every
  // member.
  EXPECT_EQ((*jobs)[0],
            (PollJob{"job-1", "Beleg", std::nullopt, "raw", std::nullopt, 3, 1, "receipt"}));

  ASSERT_TRUE(run(api.ack_job("job-1")));
  auto content = run(api.fetch_content("job-1"));
  ASSERT_TRUE(content) << content.error().to_string();
  EXPECT_EQ(*content, "SGFsbG8=");
  ASSERT_TRUE(run(api.report_status("job-1", true, std::nullopt)));

  EXPECT_EQ(service_.acks(), std::vector<std::string>{"job-1"});
  const auto record = service_.job("job-1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->delivered);
  // content_fetches counts the fetch_content requests the service saw; here there is exactly one.
  EXPECT_EQ(record->content_fetches, 1);
  ASSERT_EQ(record->statuses.size(), 1u);
  EXPECT_EQ(record->statuses[0].status, "completed");

  // Requests without a body carry no Content-Type.
  for (const auto& request : service_.requests()) {
    // Ack is matched by its path, next to the GETs, as a request that carries no body.
    if (request.method == "GET" || request.target.ends_with("/ack")) {
      EXPECT_FALSE(request.header("Content-Type")) << request.target;
    }
  }
}

TEST_F(ApiClientTest, ContentReplyMustCarryAString) {
  const ApiClient api = client();
  struct Case {
    std::string_view reply;
    std::string_view expected;
  };
  // An empty string is valid content. A contentBase64 that is null, a number, an object, absent,
  // or only nested elsewhere gives the same parse error. Escapes are resolved, and of two equal
  // keys the last one counts, as the null-after-string case shows.
  for (const Case& c : {Case{R"({"contentBase64":""})", ""},
                        Case{R"({"contentBase64":null})", "Parse error: Missing contentBase64"},
                        Case{R"({"contentBase64":12})", "Parse error: Missing contentBase64"},
                        Case{R"({"other":"QUJD"})", "Parse error: Missing contentBase64"},
                        Case{R"(["QUJD"])", "Parse error: Missing contentBase64"},
                        // The text is read as it arrives, as the whole reply would be read.
                        Case{R"({"contentBase64":"QU\u004aD\/"})", "QUJD/"},
                        Case{R"({"contentBase64":"QQ==","contentBase64":"QUJD"})", "QUJD"},
                        Case{R"({"contentBase64":"QQ==","contentBase64":null})",
                             "Parse error: Missing contentBase64"},
                        Case{R"({"a":{"contentBase64":"QQ=="},"b":["contentBase64"]})",
                             "Parse error: Missing contentBase64"},
                        Case{R"({"contentBase64":{"contentBase64":"QQ=="}})",
                             "Parse error: Missing contentBase64"}}) {
    service_.inject_fault(testing::Fault::reply("content", 200, std::string(c.reply)));
    auto content = run(api.fetch_content("any"));
    EXPECT_EQ(content ? *content : content.error().to_string(), c.expected) << c.reply;
  }
  // A reply that is no JSON fails with the reader's own words for it.
  for (std::string_view reply : {R"({"contentBase64":"QUJD")", R"({"contentBase64":"QUJD"} x)",
                                 R"({"contentBase64":"QU)", "", "  "}) {
    std::string reason;
    ASSERT_FALSE(network::parse_json_reply(reply, &reason)) << reply;
    service_.inject_fault(testing::Fault::reply("content", 200, std::string(reply)));
    auto content = run(api.fetch_content("any"));
    ASSERT_FALSE(content) << reply;
    EXPECT_EQ(content.error().to_string(), "HTTP error: error decoding response body: " + reason)
        << reply;
  }
}

TEST_F(ApiClientTest, PollKeepsTheJobsThatRead) {
  const ApiClient api = client();
  // Job b loses its title. The poll drops just that job and keeps a and c in their order.
  json::object untitled = job_object("b");
  untitled.erase("title");
  service_.enqueue_jobs(kToken, json::array{job_object("a"), untitled, job_object("c")});
  auto jobs = run(api.poll());
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "a");
  EXPECT_EQ((*jobs)[1].id, "c");

  // Replies without a usable "jobs" array are no jobs and no error.
  for (std::string_view body : {"[]", R"({"jobs":null})", R"({"jobs":{}})", "{}", "7"}) {
    service_.inject_fault(testing::Fault::reply("poll", 200, std::string(body)));
    auto none = run(api.poll());
    ASSERT_TRUE(none) << body;
    EXPECT_TRUE(none->empty()) << body;
  }
  // The service holds a poll without jobs and then answers with none.
  auto held = run(api.poll());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
}

struct StatusCase {
  Op op;
  int status;
  std::string_view body;
  std::string_view expected;  // "ok" or the error text
  std::string_view log_line;  // expected WARN line, if any
};

// 401 and 403 mean "Invalid token" only for register and poll; the job endpoints report them as
// server errors with the body. Heartbeat never fails: an error status is logged as one warning
// with the standard phrase and the call still gives "ok". A 204 logs nothing.
constexpr StatusCase kStatusCases[] = {
    {Op::Register, 401, "nope", "Invalid token", ""},
    {Op::Register, 403, "", "Invalid token", ""},
    {Op::Register, 500, "boom", "Server error (500): boom", ""},
    {Op::Register, 503, "", "Server error (503): ", ""},
    {Op::Poll, 401, "", "Invalid token", ""},
    {Op::Poll, 403, "denied", "Invalid token", ""},
    {Op::Poll, 502, "gateway", "Server error (502): gateway", ""},
    {Op::Ack, 401, "who?", "Server error (401): who?", ""},
    {Op::Ack, 403, "", "Server error (403): ", ""},
    {Op::Ack, 404, R"({"error":"unknown job"})", R"(Server error (404): {"error":"unknown job"})",
     ""},
    {Op::Content, 401, "x", "Server error (401): x", ""},
    {Op::Content, 403, "y", "Server error (403): y", ""},
    {Op::Content, 500, "z", "Server error (500): z", ""},
    {Op::Status, 401, "", "Server error (401): ", ""},
    {Op::Status, 403, "f", "Server error (403): f", ""},
    {Op::Status, 500, "s", "Server error (500): s", ""},
    {Op::Heartbeat, 404, "gone", "ok", "Heartbeat failed: 404 Not Found"},
    {Op::Heartbeat, 401, "", "ok", "Heartbeat failed: 401 Unauthorized"},
    {Op::Heartbeat, 503, "", "ok", "Heartbeat failed: 503 Service Unavailable"},
    {Op::Heartbeat, 599, "", "ok", "Heartbeat failed: 599 <unknown status code>"},
    {Op::Heartbeat, 204, "", "ok", ""},
};

class ApiClientStatusTest : public ApiClientTest,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ApiClientStatusTest, MapsTheReplyStatus) {
  const StatusCase& c = GetParam();
  // Installed before the request so that the heartbeat's warning is captured. Only Warn lines are
  // compared below.
  auto logger = testing::CaptureLogger::install();
  service_.inject_fault(testing::Fault::reply(endpoint_of(c.op), c.status, std::string(c.body)));
  EXPECT_EQ(run_op(client(), c.op), c.expected);

  std::vector<testing::CapturedLine> warnings;
  for (const auto& line : logger->lines()) {
    if (line.level == core::log::Level::Warn) warnings.push_back(line);
  }
  if (c.log_line.empty()) {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, c.log_line);
    EXPECT_EQ(warnings[0].target, "quorvane_lib::network::api_client");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ApiClientStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& param_info) {
                           return std::string(endpoint_of(param_info.param.op)) + "_" +
                                  std::to_string(param_info.param.status);
                         });

TEST_F(ApiClientTest, BrokenRepliesAreTransportErrorsOrEmptyErrorTexts) {
  const ApiClient api = client();
  struct Case {
    Op op;
    testing::Fault fault;
    std::string_view expected_prefix;
  };
  // "a\xFF" "b" is split because a hex escape would take the b as another digit; the expected text
  // holds the UTF-8 bytes of U+FFFD. A Content-Length of 50 with a shorter body gives a reply cut
  // short.
  const std::vector<Case> cases = {
      // A success reply that is not one JSON value.
      {Op::Poll, testing::Fault::reply("poll", 200, ""), "HTTP error: "},
      {Op::Register, testing::Fault::reply("register", 200, "{\"a\":"), "HTTP error: "},
      {Op::Content, testing::Fault::reply("content", 200, "QUJD"), "HTTP error: "},
      // Invalid UTF-8 in an error text becomes U+FFFD.
      {Op::Ack,
       testing::Fault::reply("ack", 500,
                             "a\xFF"
                             "b"),
       "Server error (500): a\xEF\xBF\xBD"
       "b"},
      // A body cut short: the error text is empty; a JSON body is a transport error.
      {Op::Status,
       testing::Fault::raw_reply(
           "status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 50\r\n\r\npartial"),
       "Server error (500): "},
      {Op::Poll,
       testing::Fault::raw_reply("poll",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"jobs\":[]}"),
       "HTTP error: "},
      // The connection closed without a reply.
      {Op::Heartbeat, testing::Fault::drop_connection("heartbeat"), "HTTP error: "},
      // A token refused while the body breaks off is still an invalid token.
      {Op::Poll,
       testing::Fault::raw_reply("poll", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\n\r\nx"),
       "Invalid token"},
  };
  for (const auto& c : cases) {
    service_.inject_fault(c.fault);
    const std::string text = run_op(api, c.op);
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << endpoint_of(c.op) << ": " << text;
    // Server and token texts must match exactly. Transport errors are matched only by prefix,
    // because their detail comes from the HTTP layer.
    if (c.expected_prefix.starts_with("Server") || c.expected_prefix.starts_with("Invalid")) {
      EXPECT_EQ(text, c.expected_prefix);
    }
  }
  // The same client goes on working after every failure.
  EXPECT_EQ(run_op(api, Op::Heartbeat), "ok");
}

TEST_F(ApiClientTest, CancelledLongPollLeavesTheClientWorking) {
  // The service would hold the poll for 20 s, well beyond the 10 s the test allows.
  service_.set_poll_hold(20s);
  const ApiClient api = client();
  const auto started = std::chrono::steady_clock::now();
  // The second branch wins as soon as the service holds the poll; that cancels the poll.
  auto outcome = run([&]() -> async::Task<bool> {
    // The || operator yields a variant for whichever branch finishes first and cancels the other.
    // Index 1 holding true means the wait saw the held poll before the poll finished.
    auto result = co_await (
        api.poll() || async::run_blocking([&] { return service_.wait_for_waiting_polls(1, 5s); }));
    co_return result.index() == 1 && std::get<1>(result);
  }());
  EXPECT_TRUE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The transfer is gone from the wire, not just forgotten: the service sees the close.
  EXPECT_TRUE(eventually([&] { return service_.waiting_polls() == 0; }));

  // The same client must then receive a job queued after the cancellation.
  service_.enqueue_job(kToken, job_object("after-cancel"));
  auto jobs = run(api.poll());
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].id, "after-cancel");
}

TEST_F(ApiClientTest, WaitingPollIsAnsweredByAnEnqueuedJob) {
  service_.set_poll_hold(20s);
  const ApiClient api = client();
  // The producer waits until the service holds the poll, so the job is queued while the poll is
  // waiting and answers it.
  std::thread producer([&] {
    if (service_.wait_for_waiting_polls(1, 5s)) service_.enqueue_job(kToken, job_object("late"));
  });
  auto jobs = run(api.poll());
  producer.join();
  ASSERT_TRUE(jobs) << jobs.error().to_string();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].id, "late");
}

TEST_F(ApiClientTest, TotalTimeLimitEndsAHeldPoll) {
  // An 8 s hold against a 300 ms total limit. The 6 s bound below leaves room for a slow machine
  // and still fails if the service's answer is what ended the poll.
  service_.set_poll_hold(8s);
  HttpSettings settings;
  settings.total_timeout = 300ms;
  const ApiClient api = client(settings);
  const auto started = std::chrono::steady_clock::now();
  auto jobs = run(api.poll());
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().kind, ApiError::Kind::Http) << jobs.error().to_string();
  // Ended by the client's limit, long before the service would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_TRUE(run(api.heartbeat()));
}

// The total limit is for a service that does not answer: a reply that is still coming is cut
// only when nothing of it arrives for a while.
TEST_F(ApiClientTest, ArrivingReplyIsCutOnlyWhenItStalls) {
  struct Case {
    const char* name;
    std::size_t bytes_per_second;
    std::chrono::milliseconds stall;
    bool arrives;
  };
  // About 200 KB of reply: three seconds and more at 64 KiB a second, past the total limit.
  for (const Case& c :
       {Case{"slow but steady", 64 * 1024, 35s, true}, Case{"stalled", 1, 500ms, false}}) {
    SCOPED_TRACE(c.name);
    json::object job = job_object(c.name);
    job["contentBase64"] = std::string(200 * 1024, 'A');
    service_.enqueue_job(kToken, job);
    // In the first case no gap between bytes comes near the 35 s stall limit. At 1 byte a second,
    // each gap of about a second exceeds the 500 ms stall limit, so the second poll fails.
    service_.inject_fault(testing::Fault::trickle("poll", c.bytes_per_second));
    HttpSettings settings;
    settings.total_timeout = 1s;
    settings.reply_stall = c.stall;
    const ApiClient api = client(settings);
    auto jobs = run(api.poll());
    if (c.arrives) {
      ASSERT_TRUE(jobs) << jobs.error().to_string();
      ASSERT_EQ(jobs->size(), 1u);
      // contentBase64 is optional in PollJob; here it holds all 204800 characters.
      EXPECT_EQ((*jobs)[0].contentBase64->size(), 200u * 1024);
    } else {
      ASSERT_FALSE(jobs);
      EXPECT_EQ(jobs.error().kind, ApiError::Kind::Http) << jobs.error().to_string();
    }
    EXPECT_TRUE(run(api.heartbeat()));
  }
}

// A poll reply that never ends is dropped at its size bound, or, when it trickles, at its time
// bound however steadily it comes; the client goes on working.
TEST_F(ApiClientTest, EndlessPollReplyIsDroppedAtItsBounds) {
  struct Case {
    const char* name;
    std::size_t bytes_per_second;  // 0: as fast as the client takes it
    std::string expected;
  };
  // 4 << 20 is 4194304, the number in the first message. At 512 bytes a second, the trickling case
  // stays far under that size within 1.5 s and ends at poll_reply_limit instead.
  const Case kCases[] = {
      {"endless", 0, "HTTP error: reply larger than 4194304 bytes: dropped"},
      {"trickling", 512, "HTTP error: reply not complete 1500 ms after it began"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpSettings settings;
    settings.max_poll_reply_bytes = 4 << 20;
    settings.poll_reply_limit = 1500ms;
    const ApiClient api = client(settings);
    service_.inject_fault(testing::Fault::endless_reply("poll", c.bytes_per_second));
    auto outcome = run([&]() -> async::Task<std::optional<std::string>> {
      // The 30 s sleep is a watchdog. If it wins, outcome is nullopt and the assertion below
      // reports a reply that was never dropped.
      auto polled = co_await (api.poll() || async::sleep_for(30s));
      if (polled.index() == 1) co_return std::nullopt;
      const auto& jobs = std::get<0>(polled);
      co_return jobs ? std::string("ok") : jobs.error().to_string();
    }());
    ASSERT_TRUE(outcome) << "the reply was still being read after 30 s";
    EXPECT_TRUE(outcome->starts_with(c.expected)) << *outcome;
    EXPECT_TRUE(run(api.heartbeat()));
  }
}

TEST_F(ApiClientTest, TokenWithAControlCharacterIsNeverSent) {
  // The NUL token is built with an explicit length, because a plain literal would end at the NUL.
  // The tokens cover LF, CR, NUL, other control characters and DEL.
  for (const std::string& token :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("a\x01"),
        std::string("a\x1f"), std::string("a\x7f")}) {
    const ApiClient api = client({}, token);
    for (Op op : {Op::Register, Op::Heartbeat, Op::Poll, Op::Ack, Op::Content, Op::Status}) {
      EXPECT_EQ(run_op(api, op), "HTTP error: invalid HTTP header value") << endpoint_of(op);
    }
  }
  // No request reaches the service: each token is refused before anything is sent.
  EXPECT_TRUE(service_.requests().empty());

  // A tab is allowed and sent as it is.
  const std::string tabbed = "a\tb";
  // The tab token is added to the service so the heartbeat succeeds and the recorded header can be
  // compared.
  service_.add_token(tabbed);
  EXPECT_EQ(run_op(client({}, tabbed), Op::Heartbeat), "ok");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Quorvane-Token"), tabbed);
}

// The service tells a missing token from an empty one: the header goes out on every request.
TEST_F(ApiClientTest, EmptyOrBlankTokenIsStillSentAsAHeader) {
  // HTTP drops blanks around a header value, so the three-blank token arrives empty, just like the
  // empty one. The assertion requires the header to be present in both cases.
  for (const std::string token : {"", "   "}) {
    service_.clear_requests();
    const ApiClient api = client({}, token);
    for (Op op : {Op::Register, Op::Heartbeat, Op::Poll, Op::Ack, Op::Content, Op::Status}) {
      // Outcomes are ignored. Only the recorded requests matter, one for each op.
      run_op(api, op);
    }
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("X-Quorvane-Token"), std::string()) << request.target;
    }
  }
}

TEST_F(ApiClientTest, ServerUrlLosesEveryTrailingSlashAndKeepsItsPath) {
  // Both trailing slashes are removed, as base_url() shows below.
  auto api = ApiClient::create(service_.base_url() + "//", kToken);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->base_url(), service_.base_url());
  EXPECT_EQ(api->token(), kToken);
  ASSERT_TRUE(run(api->poll()));

  auto prefixed = ApiClient::create(service_.base_url() + "/svc/", kToken);
  ASSERT_TRUE(prefixed);
  // A path prefix is kept in front of the API path. The development service knows no /svc prefix
  // and answers 404.
  EXPECT_EQ(run_op(*prefixed, Op::Poll).substr(0, 18), "Server error (404)");

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/quorvane/client/poll");
  EXPECT_EQ(requests[1].target, "/svc/api/quorvane/client/poll");
}

TEST_F(ApiClientTest, UnusableServerUrlFailsBeforeSending) {
  const std::string no_scheme = "127.0.0.1:" + std::to_string(service_.port());
  for (const std::string& url : {std::string(), no_scheme, std::string("/relative"),
                                 std::string("ftp://127.0.0.1/"), std::string("http://")}) {
    auto api = ApiClient::create(url, kToken);
    ASSERT_TRUE(api) << url;  // creating never looks at the URL
    EXPECT_TRUE(run_op(*api, Op::Poll).starts_with("HTTP error: ")) << url;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ApiClientTest, JobIdGoesIntoThePathAsOneSegment) {
  const ApiClient api = client();
  struct Case {
    std::string id;
    std::string_view segment;
  };
  // Characters outside the unreserved set are percent-encoded. That includes /, so the id stays
  // one segment. ".." is encoded too, so it cannot act as a dot segment. A two-byte UTF-8
  // character gives one escape per byte.
  for (const Case& c : {Case{"a/b c?#%", "a%2Fb%20c%3F%23%25"}, Case{"..", "%2E%2E"},
                        Case{"v1.2_x-~", "v1.2_x-~"}, Case{"\xC3\xBC", "%C3%BC"}}) {
    service_.clear_requests();
    service_.enqueue_job(kToken, job_object(c.id));
    ASSERT_EQ(run_op(api, Op::Poll), "ok");
    EXPECT_TRUE(run(api.ack_job(c.id))) << c.id;
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/quorvane/client/jobs/" + std::string(c.segment) + "/ack");
  }
  // The service records the ids decoded, in the order they were acked.
  EXPECT_EQ(service_.acks(), (std::vector<std::string>{"a/b c?#%", "..", "v1.2_x-~", "\xC3\xBC"}));
}

TEST_F(ApiClientTest, CopiesShareOneHttpClientAndNewClientsDoNot) {
  const ApiClient first = client();
  const ApiClient copy = first;  // NOLINT(performance-unnecessary-copy-initialization)
  const ApiClient second = client();
  // A copy reuses the first client's HTTP client, while a second create() builds its own.
  EXPECT_EQ(first.http_client_id(), copy.http_client_id());
  EXPECT_NE(first.http_client_id(), second.http_client_id());
  EXPECT_EQ(run_op(copy, Op::Heartbeat), "ok");
}

TEST_F(ApiClientTest, ManyClientsWaitAtOnce) {
  constexpr int kClients = 12;
  service_.set_poll_hold(20s);
  std::vector<ApiClient> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string token = "many-" + std::to_string(i);
    service_.add_token(token);
    clients.push_back(client({}, token));
  }
  std::vector<std::future<std::expected<std::vector<PollJob>, ApiError>>> polls;
  for (const auto& api : clients) {
    // Each poll is started on the shared executor and returns a future, so all twelve are in
    // flight at once.
    polls.push_back(boost::asio::co_spawn(async::executor(), api.poll(), boost::asio::use_future));
  }
  // All twelve must be held before any job is queued, so each job answers a waiting poll.
  ASSERT_TRUE(service_.wait_for_waiting_polls(kClients, 10s));
  // Jobs are queued in reverse order, and each poll still gets the job queued under its own token.
  for (int i = kClients - 1; i >= 0; --i) {
    service_.enqueue_job("many-" + std::to_string(i), job_object("job-of-" + std::to_string(i)));
  }
  for (int i = 0; i < kClients; ++i) {
    auto jobs = polls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(jobs) << jobs.error().to_string();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].id, "job-of-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quorvane::network
