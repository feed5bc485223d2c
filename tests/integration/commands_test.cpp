// The web UI's commands as plain functions on the shared state, against the dev service and the
// private cupsd, with no window: what each command changes in memory, in config.json and in the
// running pollers, and the JSON it answers.

#include "app/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "core/config.hpp"
#include "platform/secret_store.hpp"
#include "support/e2e_fixture.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::E2eOptions;
using testing::JobDraft;

// Reads the whole file into one string; a file that cannot be opened yields an empty string
// instead of throwing, so a find on it simply reports npos.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test builds a fresh dev service, private cupsd and scratch root. ctx_ stays null until
// make() runs. Members are destroyed in reverse order, so the context goes before the scratch
// folder and the service it points at.
class Commands : public ::testing::Test {
 protected:
  // tok-a and tok-b are the token strings the tests connect and print with.
  Commands() : e2e_(E2eOptions{{"tok-a", "tok-b"}, 20s}) {}

  // An ASSERT in SetUp skips the test body when the environment could not start, and reports the
  // fixture's reason.
  void SetUp() override { ASSERT_TRUE(e2e_.ready()) << e2e_.reason(); }

  // Tests that never call make() have no pollers to stop. block_on waits until every app poller
  // has stopped before the fixture stops its own.
  void TearDown() override {
    if (ctx_) {
      async::block_on(app::stop_all_pollers(ctx_->state.pollers));
      e2e_.stop_pollers();
    }
  }

  // The state as the program entry builds it from a loaded configuration.
  app::CommandContext& make(std::vector<core::TokenEntry> tokens, bool auto_start = false) {
    // The configuration is built in memory rather than loaded, with server_url aimed at the dev
    // service. auto_start only sets the flag and creates no autostart entry.
    core::AppConfig config;
    config.server_url = e2e_.service().base_url();
    config.tokens = std::move(tokens);
    config.auto_start = auto_start;
    // Tokens are protected with a key file inside the scratch root instead of the secret service,
    // so each test's keys stay in its own folder.
    platform::SecretStoreOptions secrets;
    secrets.key_file = root_ / "config" / "quorvane" / "key";
    secrets.use_secret_service = false;
    // The store writes under data/Quorvane, the same folder config_file() reads.
    core::ConfigStore store{root_ / "data" / "Quorvane",
                            std::make_shared<platform::SecretStore>(secrets)};
    // The autostart entry lands in the scratch config/autostart folder under the name Quorvane,
    // running the fixed path with --autostart. The autostart tests read Quorvane.desktop there.
    auto autostart = std::make_shared<platform::XdgAutostart>(
        root_ / "config" / "autostart", "Quorvane", "/opt/quorvane/quorvane",
        std::vector<std::string>{"--autostart"});
    // Holds, in order: the state, the store, autostart, an executable-path resolver that always
    // succeeds with the fixed path, and the connect environment with the fixture's backends and
    // quick timings. The last member is value-initialised. It lives in a shared_ptr because
    // dispatch_command takes one.
    ctx_ = std::make_shared<app::CommandContext>(app::CommandContext{
        app::AppState(std::move(config)),
        std::move(store),
        std::move(autostart),
        [] { return std::expected<fs::path, std::string>(fs::path("/opt/quorvane/quorvane")); },
        app::ConnectEnv{e2e_.backends(), e2e_.http_settings(), testing::quick_timings()},
        {}});
    return *ctx_;
  }

  // Calls a command by name as the bridge does and waits for its one answer: the compact JSON
  // text the page receives, or the error text.
  std::expected<std::string, std::string> call(std::string_view name,
                                               std::string_view args = "{}") {
    // The callback's copy of the shared_ptr keeps the promise alive until the answer is set,
    // whichever thread sets it.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = promise->get_future();
    // dispatch_command returns false for a name it does not know. The callback is then never
    // called, so waiting on the future would block forever.
    const bool handled = app::dispatch_command(
        ctx_, name, json::parse(args),
        [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    if (!handled) return std::unexpected(std::string("unhandled"));
    // A command that has not answered in 30 s is recorded as a failure naming it.
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << name;
    auto result = answer.get();
    // Answers come back as compact JSON text, so tests can compare exact strings. A command with
    // no result answers "null".
    if (!result) return std::unexpected(result.error());
    return json::serialize(*result);
  }

  // Parses the get_status answer so tests can look up fields by name.
  json::value status() {
    auto s = call("get_status");
    EXPECT_TRUE(s) << s.error();
    return json::parse(*s);
  }

  fs::path config_file() const { return root_ / "data" / "Quorvane" / "config.json"; }

  // Prints one job on the label queue through the token's poller and waits for its report.
  void print_one(std::string_view token, bool ok) {
    // ok picks a small ZPL label that prints. Otherwise it picks an ESC/POS payload that fails
    // while decoding, as the history check in StatusSumsTheConnectionsInTokenOrder shows.
    JobDraft spec;
    spec.printer = std::string(testing::kLabelQueue);
    spec.content_type = ok ? "zpl" : "escpos";
    spec.content = ok ? "^XA^FDok^FS^XZ" : "\x1b@";
    // The job is queued on the dev service for that token. wait_for_status waits until the token's
    // poller has reported a status for it. An ASSERT here ends only this helper, not the calling
    // test.
    const auto id = e2e_.enqueue(spec, token);
    ASSERT_TRUE(e2e_.wait_for_status(id)) << id;
  }

  // Declared first so it is built before the scratch folder and the context, and torn down last.
  E2eFixture e2e_;
  testing::ScratchFolder root_{"quorvane-commands"};
  std::shared_ptr<app::CommandContext> ctx_;
};

TEST_F(Commands, AddTokenSavesProtectedAndRestartsThePollers) {
  make({});
  // The unknown key "extra" is ignored rather than rejected.
  auto added = call("add_token", R"({"label":"Kasse 1","token":"tok-a","extra":1})");
  ASSERT_TRUE(added) << added.error();
  const auto entry = json::parse(*added).as_object();
  // The command generates the id; 36 characters is the length of a UUID in its hyphenated text
  // form.
  EXPECT_EQ(entry.at("id").as_string().size(), 36u);
  EXPECT_EQ(entry.at("label"), "Kasse 1");
  EXPECT_EQ(entry.at("token"), "tok-a");
  EXPECT_EQ(entry.at("enabled"), true);

  // The file names the new id but never the raw token text, which the secret store keeps
  // protected.
  const std::string file = read_file(config_file());
  EXPECT_NE(file.find(std::string(entry.at("id").as_string())), std::string::npos);
  EXPECT_EQ(file.find("tok-a"), std::string::npos) << "token stored in the clear:\n" << file;

  // The call returns after the restart: the token is registered and its poller listed.
  ASSERT_EQ(e2e_.service().clients().size(), 1u);
  // Status already shows the connection when add_token answers, so the restart ran before the
  // answer.
  const auto s = status();
  EXPECT_EQ(s.at("connected"), true);
  ASSERT_EQ(s.at("connections").as_array().size(), 1u);
  EXPECT_EQ(s.at("connections").as_array()[0].at("label"), "Kasse 1");

  // get_config answers from memory, where the token is held in plain text.
  auto config = call("get_config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(R"("token":"tok-a")"), std::string::npos) << *config;
}

// Token commands that arrive together each write the list with every change made before theirs:
// the file ends with all of them, as memory does.
TEST_F(Commands, TokensAddedAtOnceAllReachTheFile) {
  make({});
  // All eight adds are dispatched before any answer is awaited, so they are in flight together.
  constexpr int kAdds = 8;
  std::vector<std::future<app::CommandResult>> answers;
  for (int i = 0; i < kAdds; ++i) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(app::dispatch_command(
        ctx_, "add_token",
        json::parse(fmt::format(R"({{"label":"Kasse {}","token":"tok-{}"}})", i, i)),
        [promise](app::CommandResult r) { promise->set_value(std::move(r)); }));
  }
  // Every add must answer successfully before the file is read.
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(answer.get());
  }
  // A multiset keeps duplicate labels, so its size counts file entries. Any add overwritten by a
  // later one leaves fewer than eight.
  std::multiset<std::string> labels;
  const json::value file = json::parse(read_file(config_file()));
  for (const auto& token : file.at("tokens").as_array()) {
    labels.insert(std::string(token.at("label").as_string()));
  }
  EXPECT_EQ(labels.size(), static_cast<std::size_t>(kAdds)) << read_file(config_file());
  const auto memory = json::parse(*call("get_config")).at("tokens").as_array();
  EXPECT_EQ(memory.size(), static_cast<std::size_t>(kAdds));
}

TEST_F(Commands, UpdateTokenRestartsOnlyWhenEnabledIsGiven) {
  // A TokenEntry is given as id, label, token and enabled.
  make({{"id-a", "Alt", "tok-a", true}});
  ASSERT_TRUE(call("connect"));
  // One completed job sets the counter to 1. A later return to 0 shows that the pollers were
  // restarted.
  print_one("tok-a", true);
  EXPECT_EQ(status().at("jobs_completed"), 1);

  // Label only: saved, no restart, the status keeps the label of the time of connecting.
  ASSERT_EQ(call("update_token", R"({"id":"id-a","label":"Neu"})"), std::string("null"));
  // The new label reached the file at once.
  EXPECT_NE(read_file(config_file()).find("\"Neu\""), std::string::npos);
  EXPECT_EQ(status().at("connections").as_array()[0].at("label"), "Alt");
  EXPECT_EQ(status().at("jobs_completed"), 1);

  // enabled null counts as not given.
  ASSERT_EQ(call("update_token", R"({"id":"id-a","enabled":null})"), std::string("null"));
  // The counter is still 1, so no restart happened.
  EXPECT_EQ(status().at("jobs_completed"), 1);

  // The same enabled value still restarts: new pollers, counters from zero, the new label.
  ASSERT_EQ(call("update_token", R"({"id":"id-a","enabled":true})"), std::string("null"));
  // The counter back at 0 and the label "Neu" show the restart that the same enabled value
  // triggered.
  const auto s = status();
  EXPECT_EQ(s.at("jobs_completed"), 0);
  EXPECT_EQ(s.at("connections").as_array()[0].at("label"), "Neu");

  // An unknown id answers with an error when enabled is given.
  EXPECT_EQ(call("update_token", R"({"id":"nope","enabled":false})"),
            std::unexpected(std::string("Token nicht gefunden")));
}

TEST_F(Commands, RemoveTokenOfUnknownIdStillWritesAndRestarts) {
  make({{"id-a", "A", "tok-a", true}});
  ASSERT_TRUE(call("connect"));
  // The registration count before the call, so the restart can be seen as one more registration.
  const auto registrations = e2e_.service().clients().at(0).registrations;
  // With the file deleted, its reappearance proves remove_token writes even when the id matches
  // nothing.
  fs::remove(config_file());

  ASSERT_EQ(call("remove_token", R"({"id":"nope"})"), std::string("null"));
  EXPECT_TRUE(fs::exists(config_file()));
  // Exactly one extra registration: the unknown id still restarted the pollers.
  EXPECT_EQ(e2e_.service().clients().at(0).registrations, registrations + 1);

  // Removing the last enabled token leaves no poller and no entry.
  ASSERT_EQ(call("remove_token", R"({"id":"id-a"})"), std::string("null"));
  EXPECT_EQ(status().at("connected"), false);
}

TEST_F(Commands, ArgumentErrorsAnswerWithoutRunningTheBody) {
  make({});
  // Each case is a command, its malformed arguments and a fragment the error text must contain.
  const struct {
    const char* command;
    const char* args;
    const char* expected_part;
  } cases[] = {
      {"add_token", R"({"label":"x"})", "`token`"},
      {"add_token", R"({"label":5,"token":"t"})", "invalid type"},
      {"test_print", R"({"printerName":5})", "`printerName`"},
      {"save_config", R"({"config":{"server_url":"http://x","minimize_to_tray":true}})",
       "missing field `auto_start`"},
      {"remove_token", "{}", "`id`"},
  };
  // Every case must fail and its error must contain the fragment.
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_NE(r.error().find(c.expected_part), std::string::npos) << r.error();
  }
  // No file and no registered client show that no command body ran.
  EXPECT_FALSE(fs::exists(config_file())) << "nothing may be written";
  EXPECT_TRUE(e2e_.service().clients().empty());
  // A command with no arguments works. Names must match exactly, so a trailing space or different
  // case goes unhandled.
  EXPECT_EQ(call("get_app_version"), std::string("\"1.0.2\""));
  EXPECT_EQ(call("get_status "), std::unexpected(std::string("unhandled")));
  EXPECT_EQ(call("Get_Status"), std::unexpected(std::string("unhandled")));
}

TEST_F(Commands, FailingConfigWriteKeepsTheChangeInMemory) {
  make({});
  // Root ignores permissions: a folder in the file's place makes the write fail for real.
  fs::create_directories(config_file());
  // The store's failure comes back with the operating system's error code in its text.
  auto added = call("add_token", R"({"label":"L","token":"tok-a"})");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("(os error "), std::string::npos) << added.error();
  EXPECT_TRUE(e2e_.service().clients().empty()) << "no restart after a failed write";

  // Memory already holds the token despite the failed write.
  auto config = call("get_config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(R"("label":"L")"), std::string::npos) << *config;

  // This save fails the same way. Memory keeps minimize_to_tray true from the AppConfig built in
  // make(), not the false just sent.
  auto saved = call(
      "save_config",
      R"({"config":{"server_url":"http://x","tokens":[],"auto_start":false,"minimize_to_tray":false}})");
  ASSERT_FALSE(saved);
  EXPECT_NE(call("get_config")->find(R"("minimize_to_tray":true)"), std::string::npos)
      << "save_config replaces the record only after a successful write";
}

TEST_F(Commands, SaveConfigSwitchesAutostartAndReplacesTheRecord) {
  make({});
  auto saved = call(
      "save_config",
      R"({"config":{"server_url":"http://127.0.0.1:9","tokens":[{"id":"i","label":"l","token":"t","enabled":true}],"auto_start":true,"minimize_to_tray":false}})");
  // A successful save answers null.
  ASSERT_EQ(saved, std::string("null"));
  // Autostart is queried from the entry just written.
  EXPECT_EQ(call("get_autostart_enabled"), std::string("true"));
  // The Exec line quotes the path and appends the --autostart argument.
  EXPECT_NE(read_file(root_ / "config" / "autostart" / "Quorvane.desktop")
                .find("Exec=\"/opt/quorvane/quorvane\" --autostart"),
            std::string::npos);
  // Writing the entry logs the quoted command line it used.
  EXPECT_TRUE(e2e_.log().contains(
      "Autostart-Fix: Registry-Pfad gequotet → \"/opt/quorvane/quorvane\" --autostart"));
  // get_config echoes the saved record exactly, including key order.
  EXPECT_EQ(
      call("get_config"),
      std::string(
          R"({"server_url":"http://127.0.0.1:9","tokens":[{"id":"i","label":"l","token":"t","enabled":true}],"auto_start":true,"minimize_to_tray":false})"));
  EXPECT_EQ(status().at("connected"), false) << "save_config does not touch the pollers";

  // The tokens key may be left out, unlike auto_start. This save turns autostart off.
  ASSERT_EQ(
      call("save_config",
           R"({"config":{"server_url":"http://x","auto_start":false,"minimize_to_tray":true}})"),
      std::string("null"));
  EXPECT_EQ(call("get_autostart_enabled"), std::string("false"));

  // A file where the autostart folder should be: enabling fails with the facility's text, and
  // the file already holds the new record while memory keeps the old one.
  fs::remove_all(root_ / "config" / "autostart");
  // A regular file named autostart stands where the folder must be created.
  std::ofstream(root_ / "config" / "autostart") << "x";
  auto failed =
      call("save_config",
           R"({"config":{"server_url":"http://y","auto_start":true,"minimize_to_tray":true}})");
  ASSERT_FALSE(failed);
  EXPECT_NE(read_file(config_file()).find("http://y"), std::string::npos);
  EXPECT_NE(call("get_config")->find("http://x"), std::string::npos);
}

TEST_F(Commands, SaveConfigWritesTheAutostartEntryOnce) {
  make({});
  // The folder must exist before a watch can be added to it.
  const fs::path folder = root_ / "config" / "autostart";
  fs::create_directories(folder);
  // Every write of the entry creates a file beside it and renames that onto its name. The
  // creations keep two renames from being merged into one event.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Only creations and renames into the folder are reported.
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  ASSERT_EQ(
      call("save_config",
           R"({"config":{"server_url":"http://x","auto_start":true,"minimize_to_tray":true}})"),
      std::string("null"));

  // Counts renames onto Quorvane.desktop. The descriptor is non-blocking, so the loop ends when
  // read finds no queued event and returns -1.
  int writes = 0;
  // Aligned so the start of the buffer can be read as an inotify_event.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      // Each event is a fixed header plus len bytes of zero-padded name. For example, a 16-byte
      // header with a 32-byte padded name puts the next event 48 bytes on.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events about the watched folder itself carry no name and have len 0.
      if ((event->mask & IN_MOVED_TO) && event->len > 0 &&
          std::string_view(event->name) == "Quorvane.desktop")
        ++writes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  // Exactly one rename means the save wrote the entry a single time.
  EXPECT_EQ(writes, 1);
  EXPECT_NE(
      read_file(folder / "Quorvane.desktop").find("Exec=\"/opt/quorvane/quorvane\" --autostart"),
      std::string::npos);
}

TEST_F(Commands, StatusSumsTheConnectionsInTokenOrder) {
  make({{"id-a", "A", "tok-a", true}, {"id-b", "B", "tok-b", true}});
  auto connected = call("connect");
  ASSERT_TRUE(connected) << connected.error();
  // Three good jobs on tok-a, then two good and one failing on tok-b, give 5 completed and 1
  // failed in the totals.
  for (int i = 0; i < 3; ++i) print_one("tok-a", true);
  for (int i = 0; i < 2; ++i) print_one("tok-b", true);
  print_one("tok-b", false);

  const auto s = status();
  EXPECT_EQ(s.at("connected"), true);
  EXPECT_EQ(s.at("polling"), true);
  EXPECT_EQ(s.at("jobs_completed"), 5);
  EXPECT_EQ(s.at("jobs_failed"), 1);
  EXPECT_TRUE(s.at("last_poll").is_string());
  const auto& list = s.at("connections").as_array();
  ASSERT_EQ(list.size(), 2u);
  // A copy, so that last_answered_poll can be erased. Its time varies, so it is dropped before the
  // exact comparison.
  auto first = list[0].as_object();
  EXPECT_TRUE(first.at("last_answered_poll").is_string());
  first.erase("last_answered_poll");
  // The exact text pins the field order and the null error fields of a healthy connection.
  EXPECT_EQ(
      json::serialize(first),
      R"({"token_id":"id-a","label":"A","connected":true,"polling":true,"jobs_completed":3,"jobs_failed":0,"last_poll_error":null,"connect_error":null})");
  EXPECT_EQ(list[1].at("token_id"), "id-b");
  EXPECT_EQ(list[1].at("jobs_failed"), 1);

  // This run's jobs, newest first; the failed one says why.
  const auto& history = s.at("history").as_array();
  // All six jobs from both tokens. The failing one was printed last, so it comes first.
  ASSERT_EQ(history.size(), 6u);
  const auto& failed = history[0].as_object();
  EXPECT_TRUE(failed.at("time").is_string());
  EXPECT_TRUE(failed.at("id").is_string());
  // Title and printer are those of the jobs that print_one queues.
  EXPECT_EQ(failed.at("title"), "Label");
  EXPECT_EQ(failed.at("printer"), "Zebra_ZD420");
  EXPECT_EQ(failed.at("type"), "escpos");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("error"), "Decode error: Keine druckbaren Zeichen in ESC/POS-Daten");
  for (std::size_t i = 1; i < history.size(); ++i) {
    EXPECT_EQ(history[i].at("status"), "completed");
    EXPECT_EQ(history[i].at("error"), nullptr);
    EXPECT_EQ(history[i].at("type"), "zpl");
  }

  // disconnect zeroes the counters, clears last_poll and the connections, but keeps the history.
  ASSERT_EQ(call("disconnect"), std::string("null"));
  auto after = status().as_object();
  EXPECT_EQ(after.at("history").as_array().size(), 6u) << "the history is the run's";
  after.erase("history");
  EXPECT_EQ(
      json::serialize(after),
      std::string(
          R"({"connected":false,"polling":false,"jobs_completed":0,"jobs_failed":0,"last_poll":null,"connections":[]})"));
}

// A token that could not be connected follows the connected ones, with its registration's
// error, until it connects or the user moves on.
TEST_F(Commands, StatusKeepsATokenThatCouldNotConnectWithItsError) {
  // tok-rejected fails its registration, while tok-b connects. The list puts the connected token
  // first, although it is configured second.
  make({{"id-a", "Lager", "tok-rejected", true}, {"id-b", "Büro", "tok-b", true}});
  ASSERT_TRUE(call("connect"));
  const auto s = status();
  // One connected token is enough for connected to be true.
  EXPECT_EQ(s.at("connected"), true);
  const auto& list = s.at("connections").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("token_id"), "id-b");
  EXPECT_EQ(
      json::serialize(list[1]),
      R"({"token_id":"id-a","label":"Lager","connected":false,"polling":false,"jobs_completed":0,"jobs_failed":0,"last_poll_error":null,"last_answered_poll":null,"connect_error":"Invalid token"})");
  // Disconnecting also drops the entry of the token that never connected.
  ASSERT_TRUE(call("disconnect"));
  EXPECT_TRUE(status().at("connections").as_array().empty());
}

TEST_F(Commands, AddTokenRefusesATokenAlreadyConfigured) {
  make({{"id-a", "Kasse", "tok-a", true}});
  // A second, distinct token is accepted, and its write is the baseline for the refusal below.
  ASSERT_TRUE(call("add_token", R"({"label":"Kasse 2","token":"tok-b"})"));
  const std::string before = read_file(config_file());
  // The refusal matches on the token text, not the label, and names the label of the existing
  // entry.
  EXPECT_EQ(call("add_token", R"({"label":"Kasse 3","token":"tok-a"})"),
            std::unexpected(std::string("Dieser Token ist bereits konfiguriert (\"Kasse\")")));
  EXPECT_EQ(read_file(config_file()), before) << "nothing is written";
  const auto config = json::parse(*call("get_config"));
  EXPECT_EQ(config.at("tokens").as_array().size(), 2u);
  EXPECT_EQ(status().at("connections").as_array().size(), 2u) << "the pollers keep running";
}

// A connection whose polls fail says so, and since when none answered; connected and
// last_poll go on as before.
TEST_F(Commands, StatusGivesEachConnectionItsPollErrorAndLastAnsweredPoll) {
  make({{"id-a", "A", "tok-a", true}});
  ASSERT_TRUE(call("connect"));
  // Re-reads the status on each call, so it can be polled in wait_until.
  const auto connection = [&] { return status().at("connections").as_array().at(0).as_object(); };
  // Waits until the service holds one poll open, before any poll has answered.
  ASSERT_TRUE(e2e_.service().wait_for_waiting_polls(1, 10s));
  EXPECT_EQ(connection().at("last_poll_error"), nullptr);
  EXPECT_EQ(connection().at("last_answered_poll"), nullptr) << "no poll has answered yet";

  // The poll held now answers with the job; every poll after it is refused.
  e2e_.service().inject_fault(testing::Fault::reply("poll", 503, "busy", 1000000));
  // The held poll delivers this job. The fault then refuses the polls that follow.
  print_one("tok-a", true);
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return connection().at("last_poll_error") == "Server error (503): busy"; }, 10s));
  const auto failing = status();
  // A poll answered before the failures began, so its time is still shown.
  const auto answered = connection().at("last_answered_poll");
  EXPECT_TRUE(answered.is_string());
  EXPECT_EQ(failing.at("connected"), true);
  EXPECT_TRUE(failing.at("last_poll").is_string());

  // With faults cleared and a short hold, the next poll soon answers and the error returns to
  // null.
  e2e_.service().set_poll_hold(50ms);
  e2e_.service().clear_faults();
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return connection().at("last_poll_error").is_null(); }, 10s));
  EXPECT_TRUE(connection().at("last_answered_poll").is_string());
}

TEST_F(Commands, StatusAnswersWhileAConnectWaitsForItsRegistration) {
  make({{"id-a", "A", "tok-a", true}});
  // The first connect runs without delay, so one client is registered.
  ASSERT_TRUE(call("connect"));
  // A fault with only an endpoint and a delay slows each registration by 3 s.
  testing::Fault slow;
  slow.endpoint = "register";
  slow.delay = 3000ms;
  e2e_.service().inject_fault(slow);

  // The second connect is dispatched without waiting for its answer.
  auto promise = std::make_shared<std::promise<app::CommandResult>>();
  auto pending = promise->get_future();
  ASSERT_TRUE(
      app::dispatch_command(ctx_, "connect", json::object(),
                            [promise](app::CommandResult r) { promise->set_value(std::move(r)); }));
  // Within 2.5 s, before the 3 s delay ends, status answers connected false while the new
  // registration is still pending.
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e_.service().clients().size() == 1 && status().at("connected") == false; },
      2500ms));
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout)
      << "the status must not wait for the connect";
  // The delayed connect then finishes and succeeds.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(status().at("connected"), true);
}

TEST_F(Commands, PrintersTestPageAndLog) {
  make({});
  // The sandbox has three queues, and the second is the default office queue.
  auto printers = call("get_printers");
  ASSERT_TRUE(printers);
  const auto list = json::parse(*printers).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].at("name"), std::string(testing::kOfficeQueue).c_str());
  EXPECT_EQ(list[1].at("is_default"), true);

  // A queue name cupsd does not know fails with the spooler's text.
  EXPECT_EQ(
      call("test_print", R"({"printerName":"Kein_Solcher"})"),
      std::unexpected(std::string("Spooler error: Kein_Solcher: Druckertreiber nicht verfügbar")));
  // The extra label argument is ignored. Success answers with a JSON string.
  EXPECT_EQ(call("test_print", R"({"printerName":"Zebra_ZD420","label":"ignored"})"),
            std::string("\"Testseite gesendet\""));
  // cupsd really received the test page on the label queue.
  EXPECT_TRUE(e2e_.cups().wait_for_jobs(testing::kLabelQueue, 1));
  // Sent means cupsd printed it: a page its device refuses is an error.
  ASSERT_TRUE(e2e_.cups().add_failing_queue("Seite_Kaputt", testing::CupsSandbox::Failing::Device));
  // Only the prefix is checked, because the rest of the text comes from the failed job.
  const auto refused = call("test_print", R"({"printerName":"Seite_Kaputt"})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Spooler error: Seite_Kaputt: Druckauftrag "))
      << refused.error();

  // With no log file in the scratch setup, get_log answers with a text rather than an error.
  EXPECT_EQ(call("get_log"), std::string("\"Log-Datei nicht gefunden\""));
  // connect with no enabled token fails before contacting the service.
  EXPECT_EQ(call("connect"), std::unexpected(std::string("Keine aktiven Tokens konfiguriert")));
}

// cupsd stopped, not gone: it takes connections and never answers. The printer listing must
// wait on the blocking pool, not in the dispatcher on the window's thread, and once it gives up
// say that the print system does not answer, not that there is no printer.
TEST_F(Commands, PrintersOfAHungCupsdAreAwaitedOffTheDispatchingThread) {
  make({});
  // The private cupsd's process id, which the signals below are sent to.
  const pid_t cupsd = e2e_.cups().pid();
  ASSERT_GT(cupsd, 0);
  // The guard sends SIGCONT on every exit from the test, including a failed ASSERT, so cupsd is
  // never left stopped. It is built before SIGSTOP is sent.
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } resume{cupsd};
  // A stopped process keeps its listening socket, so connections are accepted but never answered.
  ASSERT_EQ(kill(cupsd, SIGSTOP), 0);

  auto promise = std::make_shared<std::promise<app::CommandResult>>();
  auto pending = promise->get_future();
  ASSERT_TRUE(
      app::dispatch_command(ctx_, "get_printers", json::object(),
                            [promise](app::CommandResult r) { promise->set_value(std::move(r)); }));
  // Not ready right after dispatch_command returns: the blocking call did not run on the
  // dispatching thread.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout)
      << "answered inside the dispatcher, so the dispatcher waited for cupsd";
  // The listing must still answer, once its own time-out runs out.
  ASSERT_EQ(pending.wait_for(120s), std::future_status::ready) << "no answer after the time-out";
  const auto answer = pending.get();
  ASSERT_FALSE(answer) << json::serialize(*answer);
  // The error names the CUPS server address the fixture reports, followed by a status code.
  EXPECT_EQ(answer.error(), "Drucksystem nicht erreichbar: CUPS antwortet nicht unter " +
                                e2e_.cups().server() + " (0x00000502)");
}

}  // namespace
}  // namespace quorvane
