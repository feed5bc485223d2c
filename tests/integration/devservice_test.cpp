// The development service itself: what tests and the client rely on beyond the wire format.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "network/api_client.hpp"
#include "support/devservice_process.hpp"

namespace quorvane::network {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kClientEndpoints[][2] = {
    {"POST", "/api/quorvane/client/register"},
    {"POST", "/api/quorvane/client/heartbeat"},
    {"GET", "/api/quorvane/client/poll"},
    {"POST", "/api/quorvane/client/jobs/j1/ack"},
    {"GET", "/api/quorvane/client/jobs/j1/content"},
    {"POST", "/api/quorvane/client/jobs/j1/status"},
};

json::object job(std::string_view id) {
  return json::object{{"id", id},
                      {"title", "t"},
                      {"contentType", "raw"},
                      {"contentBase64", ""},
                      {"contentSizeBytes", 0},
                      {"documentType", "label"}};
}

// The good-token call sends a body of "{}" and each row must answer 200; rows run in table order,
// so j1 has been polled before it is acknowledged, and acknowledged before its content and status
// are sent.
TEST(DevService, EveryClientEndpointChecksTheToken) {
  testing::DevService service(testing::DevServiceOptions::with_tokens({"good"}, 100ms));
  // The three job rows of kClientEndpoints name j1, so it is queued for "good" first. That way the
  // good-token call reaches a job that exists.
  service.enqueue_job("good", job("j1"));
  for (const auto& [method, target] : kClientEndpoints) {
    // No header and a wrong token must both be refused with 401 on every endpoint, including the
    // job endpoints.
    EXPECT_EQ(service.send(method, target, {}).status, 401u) << target;
    EXPECT_EQ(service.send(method, target, {{"X-Quorvane-Token", "bad"}}).status, 401u) << target;
    EXPECT_EQ(service.send(method, target, {{"X-Quorvane-Token", "good"}}, "{}").status, 200u)
        << target;
  }
  // A token removed at run time is refused on the very next request.
  service.remove_token("good");
  EXPECT_EQ(service.send("GET", "/api/quorvane/client/poll", {{"X-Quorvane-Token", "good"}}).status,
            401u);
  // A token added at run time is accepted at once. It still cannot reach j1, which was queued for
  // "good", so the ack below answers 404.
  service.add_token("later");
  EXPECT_EQ(service.send("POST", "/api/quorvane/client/heartbeat", {{"X-Quorvane-Token", "later"}})
                .status,
            200u);
  // A job belongs to the token it was queued for.
  EXPECT_EQ(
      service.send("POST", "/api/quorvane/client/jobs/j1/ack", {{"X-Quorvane-Token", "later"}})
          .status,
      404u);
}

TEST(DevService, ListsEveryJobWithItsStateAndRefusesJobsForUnknownTokens) {
  testing::DevService service(testing::DevServiceOptions::with_tokens({"tok", "other"}, 100ms));
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Quorvane-Token", "tok"}};
  for (const char* id : {"j-done", "j-acked", "j-taken"}) service.enqueue_job("tok", job(id));
  // This poll delivers all three jobs queued for "tok", which moves them to the delivered state.
  // j-waiting is queued only afterwards, for another token, so it stays queued.
  ASSERT_EQ(service.send("GET", "/api/quorvane/client/poll", token).status, 200u);
  service.enqueue_job("other", job("j-waiting"));
  // Two jobs are acknowledged, and only j-done gets a final status. The three tok jobs thus end in
  // three different states.
  for (const char* id : {"j-done", "j-acked"}) {
    service.send("POST", fmt::format("/api/quorvane/client/jobs/{}/ack", id), token);
  }
  service.send("POST", "/api/quorvane/client/jobs/j-done/status", token,
               R"({"status":"completed","message":""})");

  const auto listed = service.admin("GET", "/admin/jobs");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::value parsed = json::parse(listed.body);
  std::vector<std::string> rows;
  for (const auto& j : parsed.at("jobs").as_array()) {
    rows.push_back(fmt::format("{} {} {} {}", j.at("id").as_string().c_str(),
                               j.at("token").as_string().c_str(), j.at("title").as_string().c_str(),
                               j.at("state").as_string().c_str()));
  }
  // Rows follow the order the jobs were queued in: one job in each of the states completed,
  // acknowledged, delivered and queued.
  EXPECT_EQ(rows,
            (std::vector<std::string>{"j-done tok t completed", "j-acked tok t acknowledged",
                                      "j-taken tok t delivered", "j-waiting other t queued"}));

  // Queueing for a token the service does not know answers 404, with an error that names the
  // token.
  const auto refused = service.admin("POST", "/admin/jobs", R"({"token":"tippfehler","job":{}})");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(json::parse(refused.body).at("error").as_string(),
            "unknown token \"tippfehler\": the service accepts only the tokens given with "
            "--token or POST /admin/tokens");
  // Still four jobs: the refused job was not added.
  EXPECT_EQ(json::parse(service.admin("GET", "/admin/jobs").body).at("jobs").as_array().size(), 4u);
}

// A client that took a job and went away before acknowledging it: the job is offered again,
// and the admin view counts its deliveries to its end.
TEST(DevService, OffersAJobAgainThatWasNotAcknowledgedInTime) {
  // The 5 s poll hold is much longer than the 200 ms redelivery time, so the second poll waits for
  // redelivery rather than timing out empty.
  testing::DevServiceOptions options = testing::DevServiceOptions::with_tokens({"tok"}, 5s);
  options.extra_args = {"--redeliver-ms", "200"};
  testing::DevService service(options);
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Quorvane-Token", "tok"}};
  service.enqueue_job("tok", job("j-lost"));
  const auto jobs_in = [](const testing::AdminReply& reply) {
    return json::parse(reply.body).at("jobs").as_array().size();
  };
  const auto record = [&] { return json::parse(service.admin("GET", "/admin/jobs/j-lost").body); };

  // The first poll delivers j-lost. The second is held until the 200 ms pass unacknowledged, then
  // gets the same job, which makes 2 deliveries.
  ASSERT_EQ(jobs_in(service.send("GET", "/api/quorvane/client/poll", token)), 1u);
  // Held until the time has passed, then answered with the same job.
  ASSERT_EQ(jobs_in(service.send("GET", "/api/quorvane/client/poll", token)), 1u);
  auto seen = record();
  EXPECT_EQ(seen.at("deliveries"), 2);
  EXPECT_EQ(seen.at("acknowledged"), false);
  EXPECT_TRUE(seen.at("finalStatus").is_null());

  service.send("POST", "/api/quorvane/client/jobs/j-lost/ack", token);
  service.send("POST", "/api/quorvane/client/jobs/j-lost/status", token,
               R"({"status":"failed","message":"weg"})");
  // With the hold cut to 500 ms, the poll that finds nothing returns quickly instead of after 5 s.
  service.set_poll_hold(500ms);
  // Acknowledged: never offered again.
  EXPECT_EQ(jobs_in(service.send("GET", "/api/quorvane/client/poll", token)), 0u);
  seen = record();
  EXPECT_EQ(seen.at("deliveries"), 2);
  EXPECT_EQ(seen.at("acknowledged"), true);
  EXPECT_EQ(seen.at("finalStatus"), "failed");
  // Once a final status is set, the record's state takes that status's value.
  EXPECT_EQ(seen.at("state"), "failed");
}

TEST(DevService, HoldsManyPollsAndAnswersEachWithItsOwnJob) {
  constexpr int kPolls = 200;
  // The service starts with no tokens, and the 30 s hold keeps every poll waiting while all 200
  // are opened.
  testing::DevService service(testing::DevServiceOptions::with_tokens({}, 30s));
  std::vector<ApiClient> clients;
  for (int i = 0; i < kPolls; ++i) {
    const std::string token = "t" + std::to_string(i);
    service.add_token(token);
    auto client = ApiClient::create(service.base_url(), token);
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
  }
  // Each poll runs as a coroutine on the async executor. Its future resolves when the service
  // answers.
  std::vector<std::future<std::expected<std::vector<PollJob>, ApiError>>> polls;
  for (const auto& client : clients) {
    polls.push_back(
        boost::asio::co_spawn(async::executor(), client.poll(), boost::asio::use_future));
  }
  // All 200 polls must be held before any job is queued. Each job then goes to a poll that is
  // already waiting, not to a later one.
  ASSERT_TRUE(service.wait_for_waiting_polls(kPolls, 20s));
  for (int i = 0; i < kPolls; ++i)
    service.enqueue_job("t" + std::to_string(i), job("job" + std::to_string(i)));
  // Poll i has token "t" + i, so it must get exactly the one job "job" + i.
  for (int i = 0; i < kPolls; ++i) {
    auto jobs = polls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(jobs) << jobs.error().to_string();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].id, "job" + std::to_string(i));
  }
  // No poll is left held once all 200 have been answered.
  EXPECT_EQ(service.waiting_polls(), 0);
}

TEST(DevService, FaultsAreUsedUpInOrder) {
  testing::DevService service(testing::DevServiceOptions::with_tokens({"tok"}, 100ms));
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Quorvane-Token", "tok"}};
  // Faults are used up in the order they were injected. Calls 1 and 2 get 503 (the first with body
  // "busy"). Call 3 gets the 418 fault, since the heartbeat fault is used up by then. Call 4 gets
  // a normal 200.
  service.inject_fault(testing::Fault::reply("heartbeat", 503, "busy", 2));
  service.inject_fault(testing::Fault::reply("any", 418, "teapot"));
  EXPECT_EQ(service.send("POST", "/api/quorvane/client/heartbeat", token).body, "busy");
  EXPECT_EQ(service.send("POST", "/api/quorvane/client/heartbeat", token).status, 503u);
  EXPECT_EQ(service.send("POST", "/api/quorvane/client/heartbeat", token).status, 418u);
  EXPECT_EQ(service.send("POST", "/api/quorvane/client/heartbeat", token).status, 200u);

  // A delay longer than the client's limit is a transport failure; a patient client gets through.
  service.inject_fault(testing::Fault::delay_by("heartbeat", 1500ms, 2));
  HttpSettings impatient;
  impatient.total_timeout = 200ms;
  auto hasty = ApiClient::create(service.base_url(), "tok", impatient);
  auto patient = ApiClient::create(service.base_url(), "tok");
  ASSERT_TRUE(hasty && patient);
  // The 200 ms total timeout runs out before the 1500 ms delay ends, which gives an Http-kind
  // error. The default client waits out the second delay and succeeds.
  auto failed = async::block_on(hasty->heartbeat());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ApiError::Kind::Http);
  EXPECT_TRUE(async::block_on(patient->heartbeat()));

  // clear_faults drops the five pending poll faults, so the poll below gets a normal answer.
  service.inject_fault(testing::Fault::reply("poll", 500, "x", 5));
  service.clear_faults();
  EXPECT_EQ(service.send("GET", "/api/quorvane/client/poll", token).status, 200u);
}

TEST(DevService, RecordsClientRequestsOnly) {
  testing::DevService service(testing::DevServiceOptions::with_tokens({"tok"}, 100ms));
  // The explicit length 3 keeps the NUL byte in the body. The body must come back byte for byte,
  // NUL and 0xFF included.
  service.send("POST", "/api/quorvane/client/heartbeat",
               {{"X-Quorvane-Token", "tok"}, {"X-Extra", "1"}}, std::string("a\0\xFF", 3));
  // waiting_polls is itself an admin request. It must not show up among the recorded requests.
  service.waiting_polls();  // admin requests are not recorded
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, std::string("a\0\xFF", 3));
  // The header was sent as X-Extra and is found under its lowercase name.
  EXPECT_EQ(requests[0].header("x-extra"), "1");
  service.clear_requests();
  EXPECT_TRUE(service.requests().empty());
}

// Runs a shell command and appends its standard output to `output`, reading 512-byte chunks.
// Returns the exit code, or -1 when popen fails or the process did not exit normally.
int run_command(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe)) output->append(chunk);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --help must exit 0 and mention --hold-ms. A non-numeric port and an unknown option must both
// exit with 2, with their standard error discarded.
TEST(DevService, CommandLine) {
  std::string help;
  EXPECT_EQ(run_command(std::string(QUORVANE_DEVSERVICE_BIN) + " --help", &help), 0);
  EXPECT_NE(help.find("--hold-ms"), std::string::npos);
  std::string ignored;
  EXPECT_EQ(run_command(std::string(QUORVANE_DEVSERVICE_BIN) + " --port x 2>/dev/null", &ignored),
            2);
  EXPECT_EQ(run_command(std::string(QUORVANE_DEVSERVICE_BIN) + " --bogus 2>/dev/null", &ignored),
            2);
}

}  // namespace
}  // namespace quorvane::network
