// Update check, periodic checker and installation against a loopback HTTPS server with a CA made
// for the test, packages signed by the maintainer's script with keys made for the test.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/updates.hpp"
#include "async/runtime.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"
#include "support/capture_logger.hpp"
#include "support/https_test_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/process_memory.hpp"
#include "support/scratch_folder.hpp"
#include "support/test_pki.hpp"
#include "update/update_manifest.hpp"
#include "update/updater.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::MinisignKeyPair;

// The manifest and the package are served at these fixed paths on each test's server, and
// publish_argv points the manifest's package URL at kPackagePath unless Release::url overrides it.
constexpr std::string_view kManifestPath = "/downloads/quorvane/update.json";
constexpr std::string_view kPackagePath = "/downloads/quorvane/quorvane-setup.run";
// Tests compare the User-Agent header of both the manifest and the package requests with this
// exact text; it carries 1.0.2, the version the tests treat as the one running, since offers of
// 1.0.2 or older find no update.
constexpr std::string_view kUserAgent = "quorvane-updater/1.0.2";

// Polls the condition every 5 ms until it holds or the deadline has passed, and returns false only
// on timeout. The condition is tested at least once even with a zero timeout. Used where the
// result comes from another process or coroutine, such as the installer's record file or the
// checker's log lines.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the shell would have received.
struct Recorder {
  // One call of env->emit: the event name and its JSON payload as passed.
  struct Event {
    std::string name;
    json::value payload;
  };
  // Mutable so that the const all_events can lock it; the emit, notify and exit_process callbacks
  // made in make_env append under this lock.
  mutable std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<int> exits;

  // Returns a copy taken under the lock, so a test can walk the events while a running checker may
  // still emit.
  std::vector<Event> all_events() const {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Inputs to the maintainer's publish script. The defaults describe a release newer than 1.0.2,
// with notes and a date, signed by the trusted key.
struct Release {
  std::string version = "1.1.0";
  // A missing value omits --notes; the check then reports the notes as an empty string.
  std::optional<std::string> notes = "Fehlerbehebungen";
  // A missing value makes publish_argv pass --no-date, and the check then reports the date as
  // null.
  std::optional<std::string> pub_date = "2026-03-01T10:05:00.25+02:00";
  // Adds --legacy to the script's arguments; the install test runs this form with a chunked
  // download and the default with Content-Length.
  bool legacy = false;
  const MinisignKeyPair* keys = nullptr;  // the trusted pair when null
  std::string url;                        // the test server's package address when empty
};

struct EnvOptions {
  std::vector<std::string> endpoints;  // the test server's manifest when empty
  // The limit handed to the updater; the refusal cases lower it below the size of the padded
  // installer.
  std::uint64_t max_package_size = update::kMaxPackageSize;
  // When false the updater gets no extra trust anchor, so the test server's certificate, issued by
  // the test CA, fails verification.
  bool trust_test_ca = true;
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  // Runs once per suite, because creating the CA and the minisign key pairs is shared by every
  // test; each test then gets its own subfolder and server.
  static void SetUpTestSuite() {
    // A proxy set for the machine must not carry the loopback requests.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    // Deleting this folder in TearDownTestSuite removes everything the tests wrote beneath it.
    suite_folder_ = new testing::ScratchFolder("quorvane-update-test");
    pki_ = new testing::TestPki(testing::make_test_pki(*suite_folder_ / "pki"));
    // The trusted pair's public key is what make_env gives the updater; packages signed by other_
    // must be refused.
    trusted_ =
        new MinisignKeyPair(testing::make_minisign_key_pair(suite_folder_->path(), "trusted"));
    other_ = new MinisignKeyPair(testing::make_minisign_key_pair(suite_folder_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete suite_folder_;
    suite_folder_ = nullptr;
  }

  // A capturing logger is installed per test so that line counts start from zero. The folder name
  // joins the test name with a suite-wide counter, so two tests never share a folder. A new server
  // per test means its request log starts empty.
  void SetUp() override {
    logger_ = testing::CaptureLogger::install();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = *suite_folder_ / (std::string(info->name()) + "-" + std::to_string(counter_++));
    fs::create_directories(folder_);
    server_ = std::make_unique<testing::HttpsTestServer>(pki_->server_cert, pki_->server_key);
  }

  // The installer writes its arguments here; the install tests poll for this file and read it.
  fs::path record_path() const { return folder_ / "installer-args"; }
  // The install tests expect the downloaded installer file to land here, inside the runtime folder
  // that make_env gives the updater as its temporary location.
  fs::path installer_folder() const { return folder_ / "runtime" / "quorvane"; }

  // An installer that writes its arguments, one per line, to record_path(); padded so that it
  // arrives in several chunks.
  std::string installer_package(std::size_t padding = 150'000) const {
    // The arguments go to a .tmp file that is then moved into place, so record_path only appears
    // once complete and a poll that sees it never reads half a list. The padding follows "exit 0"
    // after a "#", so the shell never runs it.
    const std::string record = record_path().string();
    return "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
           record +
           ".tmp'\n"
           "mv '" +
           record + ".tmp' '" + record +
           "'\n"
           "exit 0\n# " +
           std::string(padding, 'x') + "\n";
  }

  // Signs `package` with the maintainer's script and returns the manifest it wrote.
  json::object publish(const std::string& package, const Release& release) {
    // The manifest file is named by version, so a second publish of the same version overwrites
    // the first.
    const fs::path output = folder_ / ("update-" + release.version + ".json");
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value;
    // a failing script is reported and the parse below still runs.
    EXPECT_EQ(testing::exit_status_of(publish_argv(package, release, output)), 0);
    // as_object throws if the script wrote JSON that is not an object.
    return json::parse(testing::read_text_file(output)).as_object();
  }

  // Builds the script's command line without running it, so that the date test can wrap it in a
  // shell that captures standard error.
  std::vector<std::string> publish_argv(const std::string& package, const Release& release,
                                        const fs::path& output) {
    // Writes the package text to a per-version file that the script signs.
    const fs::path package_file = folder_ / ("package-" + release.version + ".run");
    testing::write_text_file(package_file, package);
    // The URL defaults to this test server's package path and the key to the trusted pair.
    std::vector<std::string> argv{QUORVANE_PUBLISH_UPDATE,
                                  "--checker",
                                  QUORVANE_CHECK_MANIFEST_BIN,
                                  "--package",
                                  package_file.string(),
                                  "--version",
                                  release.version,
                                  "--url",
                                  release.url.empty() ? server_->url(kPackagePath) : release.url,
                                  "--secret-key",
                                  (release.keys ? release.keys : trusted_)->secret_key.string(),
                                  "--output",
                                  output.string()};
    // Optional flags follow the fixed ones; a missing date becomes the explicit --no-date rather
    // than being left out.
    if (release.notes) argv.insert(argv.end(), {"--notes", *release.notes});
    if (release.pub_date) {
      argv.insert(argv.end(), {"--pub-date", *release.pub_date});
    } else {
      argv.push_back("--no-date");
    }
    if (release.legacy) argv.push_back("--legacy");
    return argv;
  }

  // The manifest is always served with a Content-Length header.
  void serve_manifest(const json::object& manifest) {
    server_->set(std::string(kManifestPath),
                 testing::ServedReply{200, json::serialize(manifest), "application/json", true});
  }
  // With content_length false the reply carries no announced length, and the install test then
  // expects every progress event's total to be null.
  void serve_package(std::string package, bool content_length = true) {
    server_->set(
        std::string(kPackagePath),
        testing::ServedReply{200, std::move(package), "application/octet-stream", content_length});
  }
  // Publishes and serves a release.
  void release(const std::string& package, const Release& release = {},
               bool content_length = true) {
    // Both paths get fresh replies, so a later call replaces the previous release.
    serve_manifest(publish(package, release));
    serve_package(package, content_length);
  }

  // Each call of obtain_updater builds a fresh Updater from copies captured here, so the env stays
  // usable after options is gone. Default endpoints are this test's manifest URL.
  std::shared_ptr<UpdateEnv> make_env(EnvOptions options = {}) {
    if (options.endpoints.empty()) options.endpoints = {server_->url(kManifestPath)};
    auto env = std::make_shared<UpdateEnv>();
    const std::string pubkey = trusted_->public_key_setting();
    const std::optional<std::string> anchor =
        options.trust_test_ca ? std::optional<std::string>(pki_->ca_pem()) : std::nullopt;
    const fs::path runtime = folder_ / "runtime";
    env->obtain_updater = [endpoints = options.endpoints, pubkey, anchor, runtime,
                           max = options.max_package_size] {
      update::UpdaterOptions updater_options;
      updater_options.max_package_size = max;
      updater_options.extra_trust_anchor_pem = anchor;
      // The temporary folder sits inside this test's folder, so the checks on installer_folder
      // only ever see this test's files.
      updater_options.temp_folder = [runtime] { return platform::private_temp_folder_in(runtime); };
      return update::Updater::create(update::UpdaterSettings{endpoints, pubkey}, updater_options);
    };
    // A raw pointer to the fixture's recorder: any env made here must not outlive the fixture.
    auto* rec = &recorder_;
    env->emit = [rec](std::string_view name, json::value payload) {
      std::lock_guard lock(rec->mutex);
      rec->events.push_back({std::string(name), std::move(payload)});
    };
    env->notify = [rec](std::string_view title, std::string_view body) {
      std::lock_guard lock(rec->mutex);
      rec->notifications.emplace_back(title, body);
    };
    // Records the exit code instead of ending the process, so the test runner survives a
    // successful install.
    env->exit_process = [rec](int code) {
      std::lock_guard lock(rec->mutex);
      rec->exits.push_back(code);
    };
    // One argument contains a space; the install test expects it on a single line of the record,
    // so the arguments reach the installer unsplit.
    env->program_args = {"--autostart", "zwei Worte"};
    // Neither path needs to exist; both only appear in the installer's arguments, as --target and
    // --log-dir.
    env->executable = folder_ / "prefix" / "bin" / "quorvane";
    env->log_folder = folder_ / "data";
    return env;
  }

  template <class T>
  static T run(async::Task<T> task) {
    // Runs the coroutine to completion on the calling thread's behalf and returns its result.
    return async::block_on(std::move(task));
  }

  // Filters the captured lines to one level, in the order they were logged.
  std::vector<testing::CapturedLine> lines_at(core::log::Level level) const {
    std::vector<testing::CapturedLine> out;
    for (auto& line : logger_->lines()) {
      if (line.level == level) out.push_back(std::move(line));
    }
    return out;
  }

  static inline testing::ScratchFolder* suite_folder_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  static inline MinisignKeyPair* trusted_ = nullptr;
  static inline MinisignKeyPair* other_ = nullptr;
  // Only ever incremented, so folder names stay unique across every test of the suite.
  static inline int counter_ = 0;

  fs::path folder_;
  std::shared_ptr<testing::CaptureLogger> logger_;
  std::unique_ptr<testing::HttpsTestServer> server_;
  Recorder recorder_;
};

TEST_F(UpdateFlowTest, NoNewerVersionGivesOnlyTheDebugLineAndNull) {
  // Equal, older, a pre-release of 1.0.2 and 1.0.2 with build metadata. Under SemVer precedence
  // the pre-release ranks below 1.0.2 and build metadata does not raise it, so none counts as
  // newer.
  for (const char* version : {"1.0.2", "1.0.1", "1.0.2-rc.1", "1.0.2+rebuild"}) {
    // Cleared each round so that the single expected line belongs to this round's check.
    logger_->clear();
    Release offer;
    offer.version = version;
    // A 10-byte padding keeps the package small, since no download is expected.
    release(installer_package(10), offer);
    const auto reply = run(check_for_update_manual(make_env()));
    ASSERT_TRUE(reply) << version << ": " << reply.error();
    EXPECT_TRUE(reply->is_null()) << version;
    const auto lines = logger_->lines();
    ASSERT_EQ(lines.size(), 1u) << version;
    EXPECT_EQ(lines[0].level, core::log::Level::Debug);
    EXPECT_EQ(lines[0].target, "quorvane_lib");
    EXPECT_EQ(lines[0].message, "Update-Check: bereits aktuell");
  }
  EXPECT_TRUE(recorder_.all_events().empty());
  EXPECT_TRUE(recorder_.notifications.empty());
  // The requests of all four rounds accumulate on the one server; only the first is inspected for
  // the User-Agent.
  const auto requests = server_->requests_of(kManifestPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), kUserAgent);
  // A check that finds nothing newer never touches the package.
  EXPECT_TRUE(server_->requests_of(kPackagePath).empty());
}

TEST_F(UpdateFlowTest, ANewerVersionIsLoggedSentAndNotified) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string_view json;
  };
  // Each case pairs the published notes and date with the JSON the check must return. An offset of
  // +02:00 comes back as "+02:00:00" with the fraction kept; a Z time of 08:05:00 comes back as
  // "8:05:00.0 +00:00:00". Missing notes become "" and a missing date becomes null.
  const std::array cases{
      Case{
          "Fehlerbehebungen", "2026-03-01T10:05:00.25+02:00",
          R"({"version":"1.1.0","notes":"Fehlerbehebungen","date":"2026-03-01 10:05:00.25 +02:00:00"})"},
      Case{std::nullopt, "2026-03-01T08:05:00Z",
           R"({"version":"1.1.0","notes":"","date":"2026-03-01 8:05:00.0 +00:00:00"})"},
      Case{"Neu", std::nullopt, R"({"version":"1.1.0","notes":"Neu","date":null})"},
  };
  for (const auto& c : cases) {
    logger_->clear();
    {
      // The recorder is shared by every round, so its lists are emptied under its lock before each
      // check.
      std::lock_guard lock(recorder_.mutex);
      recorder_.events.clear();
      recorder_.notifications.clear();
    }
    Release offer;
    offer.notes = c.notes;
    offer.pub_date = c.pub_date;
    release(installer_package(10), offer);

    const auto reply = run(check_for_update_manual(make_env()));
    ASSERT_TRUE(reply) << reply.error();
    // The reply and the emitted event must serialize to the same text.
    EXPECT_EQ(json::serialize(*reply), c.json);
    const auto events = recorder_.all_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "update-available");
    EXPECT_EQ(json::serialize(events[0].payload), c.json);
    ASSERT_EQ(recorder_.notifications.size(), 1u);
    EXPECT_EQ(recorder_.notifications[0].first, "Quorvane-Update verfuegbar");
    EXPECT_EQ(recorder_.notifications[0].second, "Version 1.1.0 kann installiert werden.");
    // Exactly one Info line; other levels are not checked here.
    const auto info = lines_at(core::log::Level::Info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Update verfuegbar: 1.1.0");
    EXPECT_EQ(info[0].target, "quorvane_lib");
  }
}

TEST_F(UpdateFlowTest, AFailedCheckIsLoggedAndAnswered) {
  struct Case {
    std::function<void()> arrange;
    std::string_view error;  // start of the text
  };
  // The rounds run in order on one server. The first makes the next manifest request fail with
  // 500; the second arranges nothing, and nothing is served at the path yet, so it gets 404. The
  // third serves truncated JSON. The fourth serves one byte more than update::kMaxManifestSize,
  // without a Content-Length, and expects 1048576 in the text.
  const std::array cases{
      Case{[&] { server_->fail_next(std::string(kManifestPath), 500); },
           "Update manifest request failed with status: 500 Internal Server Error"},
      Case{[&] {}, "Update manifest request failed with status: 404 Not Found"},
      Case{[&] {
             server_->set(std::string(kManifestPath),
                          testing::ServedReply{200, "{\"version\":", "application/json", true});
           },
           "Invalid update manifest: "},
      Case{[&] {
             server_->set(std::string(kManifestPath),
                          testing::ServedReply{200, std::string(update::kMaxManifestSize + 1, ' '),
                                               "application/json", false});
           },
           "Update manifest is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    logger_->clear();
    c.arrange();
    const auto reply = run(check_for_update_manual(make_env()));
    ASSERT_FALSE(reply);
    // Compared by prefix, because the text after it varies, for instance the parser's message.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    const auto lines = logger_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::Warn);
    // The single warning embeds the exact error the caller received.
    EXPECT_EQ(lines[0].message, "Update-Check fehlgeschlagen: " + reply.error());
  }
  EXPECT_TRUE(recorder_.all_events().empty());
}

TEST_F(UpdateFlowTest, AnInsecureEndpointIsRefusedBeforeAnyRequest) {
  release(installer_package(10));
  // Plain HTTP to the same server and path, so a refusal can only come from the scheme.
  const std::string insecure =
      "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(kManifestPath);
  EnvOptions options;
  options.endpoints = {insecure};
  const auto env = make_env(options);
  const std::string expected = "Update endpoint must use HTTPS, refused: " + insecure;

  const auto checked = run(check_for_update_manual(env));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), expected);
  // Installing refuses with the same text, so it goes through the same endpoint check.
  const auto installed = run(install_update(env));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), expected);

  EXPECT_TRUE(logger_->lines().empty());
  // release() only sets replies on the server, so an empty request log shows that neither call
  // opened a connection.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateFlowTest, ACertificateOnlyOurTrustStoreLacksOrForAnotherHostIsRefused) {
  // This server's certificate is issued for another host. It offers 9.0.0, so a check that wrongly
  // accepted it would succeed rather than fail for another reason.
  testing::HttpsTestServer other_host(pki_->other_host_cert, pki_->other_host_key);
  other_host.set(
      std::string(kManifestPath),
      testing::ServedReply{200, R"({"version":"9.0.0","platforms":{}})", "application/json", true});

  // A check against a good server first, so that what follows cannot lean on a cache.
  release(installer_package(10), Release{});
  // This good check runs first, so a later refusal cannot come from a failed first handshake.
  ASSERT_TRUE(run(check_for_update_manual(make_env())));

  EnvOptions wrong_host;
  wrong_host.endpoints = {other_host.url(kManifestPath)};
  const auto by_host = run(check_for_update_manual(make_env(wrong_host)));
  ASSERT_FALSE(by_host);
  EXPECT_TRUE(by_host.error().starts_with("Update manifest request failed: ")) << by_host.error();
  EXPECT_NE(by_host.error().find("subject name matches target host name '127.0.0.1'"),
            std::string::npos)
      << by_host.error();

  EnvOptions system_store_only;
  system_store_only.trust_test_ca = false;
  // The request count is taken before the untrusted check; an unchanged count shows the handshake
  // failed before any HTTP request reached the server.
  const std::size_t served = server_->requests().size();
  const auto untrusted = run(check_for_update_manual(make_env(system_store_only)));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Update manifest request failed: "))
      << untrusted.error();
  EXPECT_EQ(server_->requests().size(), served);
  EXPECT_NE(untrusted.error().find("unable to get local issuer certificate"), std::string::npos)
      << untrusted.error();

  // The package from a host whose certificate names another host.
  Release offer;
  // The manifest on the good server points the package at the host whose certificate names another
  // host.
  offer.url = other_host.url(kPackagePath);
  other_host.set(std::string(kPackagePath),
                 testing::ServedReply{200, installer_package(), "application/octet-stream", true});
  // Publishing the default-size package means the refusal cannot be a size limit.
  serve_manifest(publish(installer_package(), offer));
  logger_->clear();
  const auto installed = run(install_update(make_env()));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Download failed: ")) << installed.error();
  EXPECT_TRUE(logger_->contains("Update-Installation fehlgeschlagen: " + installed.error()));

  // The wrong host saw no request at all, so no installer could have been fetched or run.
  EXPECT_TRUE(other_host.requests().empty());
  EXPECT_TRUE(recorder_.exits.empty());
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(UpdateFlowTest, AGoodPackageStartsTheInstallerWithOurArgumentsAndExitsZero) {
  struct Case {
    bool legacy;
    bool content_length;
  };
  // Two rounds cover both signature forms and both body framings: prehashed with Content-Length,
  // then legacy chunked.
  for (const auto& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.content_length ? "prehashed, with Content-Length" : "legacy, chunked");
    logger_->clear();
    {
      std::lock_guard lock(recorder_.mutex);
      recorder_.events.clear();
      recorder_.exits.clear();
    }
    // The previous round's record and installer file are removed, so existence checks see only
    // this round; errors such as a missing file are ignored.
    std::error_code ignored;
    fs::remove(record_path(), ignored);
    fs::remove_all(installer_folder(), ignored);

    const std::string package = installer_package();
    Release offer;
    offer.legacy = c.legacy;
    release(package, offer, c.content_length);

    const auto reply = run(install_update(make_env()));
    ASSERT_TRUE(reply) << reply.error();
    // Success is answered with null, and the exit goes through exit_process.
    EXPECT_TRUE(reply->is_null());

    // The installer is a shell script in its own process, so the test polls for its record file.
    ASSERT_TRUE(eventually([&] { return fs::exists(record_path()); }));
    // The copy to replace is named, this process; the program's own arguments come last.
    EXPECT_EQ(testing::read_text_file(record_path()),
              fmt::format("--update\n--target\n{}\n--pid\n{}\n--log-dir\n{}\n--\n"
                          "--autostart\nzwei Worte\n",
                          (folder_ / "prefix" / "bin" / "quorvane").string(), ::getpid(),
                          (folder_ / "data").string()));
    // Exactly one exit, with code 0.
    EXPECT_EQ(recorder_.exits, std::vector<int>{0});

    // The installer file: fresh, only ours, exactly the package.
    std::vector<fs::path> written;
    // Exactly one file, owner-only mode 0700, byte-for-byte the package.
    for (const auto& entry : fs::directory_iterator(installer_folder()))
      written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(written[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testing::read_text_file(written[0]), package);

    const auto events = recorder_.all_events();
    // The 150,000-byte padding is there to force several reads and so several progress events.
    ASSERT_GE(events.size(), 2u) << "the package should arrive in several chunks";
    std::uint64_t previous = 0;
    // Every event is progress with exactly downloaded and total. Downloaded must grow strictly and
    // end at the package size; total is the size only when Content-Length was sent.
    for (const auto& event : events) {
      ASSERT_EQ(event.name, "update-progress");
      const auto& progress = event.payload.as_object();
      ASSERT_EQ(progress.size(), 2u);
      const std::uint64_t downloaded = progress.at("downloaded").to_number<std::uint64_t>();
      EXPECT_GT(downloaded, previous);
      previous = downloaded;
      if (c.content_length) {
        EXPECT_EQ(progress.at("total").to_number<std::uint64_t>(), package.size());
      } else {
        EXPECT_TRUE(progress.at("total").is_null());
      }
    }
    EXPECT_EQ(previous, package.size());
    // The serialized payload must start with the downloaded key, so key order is part of what the
    // shell receives.
    EXPECT_EQ(json::serialize(events.back().payload).find("{\"downloaded\":"), 0u);

    const auto info = lines_at(core::log::Level::Info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].message, "Update-Download abgeschlossen, starte Installation");
    EXPECT_EQ(info[1].message, "Update installiert, App startet jetzt neu");
    EXPECT_TRUE(lines_at(core::log::Level::Warn).empty());
    EXPECT_TRUE(recorder_.notifications.empty());

    // The last download request must ask for octet-stream and carry the same User-Agent as the
    // manifest check.
    const auto downloads = server_->requests_of(kPackagePath);
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().header("Accept"), "application/octet-stream");
    EXPECT_EQ(downloads.back().header("User-Agent"), kUserAgent);
  }
}

TEST_F(UpdateFlowTest, PackagesThatAreNotOursOrTooLargeAreRefusedAndNothingRuns) {
  // 65,536 bytes, well below the padded installer of over 150,000 bytes, so the two oversized
  // cases trip the limit.
  constexpr std::uint64_t kLimit = 64 * 1024;
  const std::string package = installer_package();
  struct Case {
    std::string_view name;
    std::function<void()> arrange;
    std::uint64_t max_package_size;
    std::string error;
    bool finished;  // the download completed before the refusal
    bool progress;  // chunks may have been reported
  };
  // finished marks refusals that come after the whole download, which log the Info line first.
  // progress marks cases where some chunks may already have been reported.
  const std::vector<Case> cases{
      {"tampered package",
       [&] {
         serve_manifest(publish(package, Release{}));
         std::string tampered = package;
         // The manifest keeps the signature over the original text while one byte of the served
         // package differs.
         tampered[100] = 'y';
         serve_package(tampered);
       },
       update::kMaxPackageSize,
       "Package signature check failed: the signature does not match the package", true, true},
      {"signed by another key",
       [&] {
         Release offer;
         offer.keys = other_;
         release(package, offer);
       },
       update::kMaxPackageSize, "Package signature check failed: signed with another key", true,
       true},
      {"older signed package relabelled as newer",
       [&] {
         Release old_release;
         old_release.version = "1.0.3";
         // A genuine signature for 1.0.3 is relabelled as 2.0.0 in the manifest. The expected
         // error shows that the signature covers the version, not only the bytes.
         json::object manifest = publish(package, old_release);
         manifest["version"] = "2.0.0";
         serve_manifest(manifest);
         serve_package(package);
       },
       update::kMaxPackageSize,
       "Package signature check failed: the package is not signed for version 2.0.0", true, true},
      // Refused on its announced length, before the first chunk.
      {"oversized, announced", [&] { release(package, Release{}, true); }, kLimit,
       "Update package is larger than the limit of 65536 bytes", false, false},
      // Refused on the chunk that would pass the limit.
      {"oversized, not announced", [&] { release(package, Release{}, false); }, kLimit,
       "Update package is larger than the limit of 65536 bytes", false, true},
      {"package missing",
       [&] {
         serve_manifest(publish(package, Release{}));
         // The manifest is valid, but the first package request gets 404.
         server_->fail_next(std::string(kPackagePath), 404);
       },
       update::kMaxPackageSize, "Download request failed with status: 404 Not Found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->clear();
    {
      std::lock_guard lock(recorder_.mutex);
      recorder_.events.clear();
    }
    c.arrange();
    EnvOptions options;
    options.max_package_size = c.max_package_size;
    const auto reply = run(install_update(make_env(options)));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();

    const auto lines = logger_->lines();
    // Finished refusals log the Info line and then the warning; all others log the warning alone.
    ASSERT_EQ(lines.size(), c.finished ? 2u : 1u);
    if (c.finished) {
      EXPECT_EQ(lines[0].level, core::log::Level::Info);
      EXPECT_EQ(lines[0].message, "Update-Download abgeschlossen, starte Installation");
    }
    EXPECT_EQ(lines.back().level, core::log::Level::Warn);
    EXPECT_EQ(lines.back().message, "Update-Installation fehlgeschlagen: " + reply.error());

    const auto events = recorder_.all_events();
    if (!c.progress) {
      EXPECT_TRUE(events.empty());
    }
    for (const auto& event : events) {
      // Whatever was reported, no progress event ever passes the limit.
      EXPECT_LE(event.payload.at("downloaded").to_number<std::uint64_t>(), c.max_package_size);
    }
    EXPECT_TRUE(recorder_.exits.empty());
    EXPECT_FALSE(fs::exists(record_path()));
    // A refused package leaves no runnable file behind: the folder is either absent or empty.
    EXPECT_TRUE(!fs::exists(installer_folder()) || fs::is_empty(installer_folder()));
  }
}

// A package without an announced length that runs past the limit is stopped there, and what
// it filled is one buffer of at most the limit: never an old and a grown copy at once.
TEST_F(UpdateFlowTest, AnEndlessPackageCostsAtMostTheLimitInMemory) {
  // 128 MiB limit, 16 MiB slack, and 136 MiB served without a length, so the download must be cut
  // off on the way.
  constexpr std::uint64_t kLimit = 128ull << 20;
  constexpr std::uint64_t kSlack = 16ull << 20;
  constexpr std::uint64_t kServed = kLimit + (8ull << 20);
  serve_package(std::string(kServed, 'x'), false);
  update::UpdaterOptions options;
  options.max_package_size = kLimit;
  options.extra_trust_anchor_pem = pki_->ca_pem();
  auto updater = update::Updater::create(
      update::UpdaterSettings{{server_->url(kManifestPath)}, trusted_->public_key_setting()},
      options);
  ASSERT_TRUE(updater) << updater.error();
  // The offer is built directly rather than from a manifest; the expected outcome is the size
  // refusal.
  const update::Update offer{"1.1.0", std::nullopt, std::nullopt, server_->url(kPackagePath), ""};

  const pid_t self = ::getpid();
  // The peak is reset so that it measures this download alone.
  ASSERT_TRUE(testing::reset_peak_resident(self));
  const auto before = testing::resident_bytes(self);
  std::uint64_t received = 0;
  const auto package = run((*updater)->download(
      offer, [&](std::size_t length, std::optional<std::uint64_t>) { received += length; }, {}));
  const auto peak = testing::peak_resident_bytes(self);

  ASSERT_FALSE(package);
  EXPECT_EQ(package.error(), "Update package is larger than the limit of 134217728 bytes");
  // At most 134,217,728 bytes, and more than 133,169,152 (the limit minus 1 MiB), so the stop came
  // on the chunk that would have passed the limit.
  EXPECT_LE(received, kLimit);
  EXPECT_GT(received, kLimit - (1u << 20));
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine inflate the peak";
#endif
  // The allowance is 136 + 128 + 16 = 280 MiB. An old and a grown 128 MiB buffer at once, plus the
  // server's 136 MiB copy, would need at least 392 MiB and fail.
  ASSERT_TRUE(before && peak);
  // The test server answers with a copy of what it serves.
  EXPECT_LE(*peak - *before, kServed + kLimit + kSlack)
      << "peak " << (*peak >> 20) << " MiB over " << (*before >> 20) << " MiB";
}

TEST_F(UpdateFlowTest, WithoutAnUpdateNothingIsDownloaded) {
  Release current;
  current.version = "1.0.2";
  release(installer_package(), current);
  // Offering the running version 1.0.2 makes install stop at the check.
  const auto reply = run(install_update(make_env()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Kein Update verfuegbar");
  EXPECT_TRUE(logger_->lines().empty());
  EXPECT_TRUE(recorder_.all_events().empty());
  // No package request: with no update, nothing is downloaded.
  EXPECT_TRUE(server_->requests_of(kPackagePath).empty());
}

// The first call downloads the whole tampered package and fails; the second reuses the same env
// with the good package. If the counter carried over, the second call's first event would already
// report at least the package size.
TEST_F(UpdateFlowTest, EachInstallCallCountsFromZero) {
  const std::string package = installer_package();
  serve_manifest(publish(package, Release{}));
  std::string tampered = package;
  tampered[100] = 'y';
  serve_package(tampered);
  const auto env = make_env();
  ASSERT_FALSE(run(install_update(env)));
  serve_package(package);
  // Marks where the second call's events begin.
  const std::size_t first_call_events = recorder_.all_events().size();
  ASSERT_TRUE(run(install_update(env)));
  const auto events = recorder_.all_events();
  EXPECT_LT(events.at(first_call_events).payload.at("downloaded").to_number<std::uint64_t>(),
            package.size());
  EXPECT_EQ(events.back().payload.at("downloaded").to_number<std::uint64_t>(), package.size());
}

TEST_F(UpdateFlowTest, CheckerWaitsTheStartDelayThenWholeIntervalsAndRetriesOnlyAtTheNextTick) {
  Release current;
  current.version = "1.0.2";
  // Offering 1.0.2 makes every successful check find nothing, and the first manifest request fails
  // with 500.
  release(installer_package(10), current);
  server_->fail_next(std::string(kManifestPath), 500);
  auto env = make_env();
  env->start_delay = 150ms;
  env->interval = 600ms;

  // The checker runs on a strand so that the stop signal can be emitted there; an Asio
  // cancellation_signal must not be emitted concurrently with the operation it cancels.
  auto strand = boost::asio::make_strand(async::executor());
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  const auto started = std::chrono::steady_clock::now();
  // The completion handler fulfils the promise, whether the coroutine ended by cancellation or
  // with an exception.
  boost::asio::co_spawn(strand, run_update_checker(env),
                        boost::asio::bind_cancellation_slot(
                            stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));

  // Three checks done: the failed one and two that found nothing.
  const bool three =
      eventually([&] { return logger_->count("Update-Check: bereits aktuell") >= 2; }, 30s);
  // The stop is posted before any assertion, so the checker is always ended before the locals it
  // references go out of scope, even when the wait timed out.
  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(three);

  const auto requests = server_->requests_of(kManifestPath);
  // The failed check plus two that found nothing make at least three requests.
  ASSERT_GE(requests.size(), 3u);
  // Timers never fire early, so these lower bounds hold on any machine; a check on the timer's
  // first tick, or a quick retry of the failed check, would break the second.
  EXPECT_GE(requests[0].arrived - started, env->start_delay);
  EXPECT_GE(requests[1].arrived - requests[0].arrived, env->interval);
  EXPECT_GE(requests[2].arrived - requests[0].arrived, 2 * env->interval);

  // Only the failed first check warns, with the server's status in the text.
  const auto warnings = lines_at(core::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "Update-Check fehlgeschlagen: Update manifest request failed with status: 500 Internal "
            "Server Error");
}

// A publication time that no installed copy reads would stop their updates for good: the script
// refuses it before it signs, and writes nothing.
TEST_F(UpdateFlowTest, PublishRefusesATimeTheProgramCannotRead) {
  // Refused forms: the compact basic format, a week date, no seconds, an hour-only offset, an
  // offset without a colon, an offset with seconds, and February 30.
  const std::vector<std::string> refused{"20260301T100500Z",         "2026-W09-7T10:05:00Z",
                                         "2026-03-01T10:05+02:00",   "2026-03-01T10:05:00+02",
                                         "2026-03-01T10:05:00+0200", "2026-03-01T10:05:00+02:00:30",
                                         "2026-02-30T10:05:00Z"};
  for (const auto& date : refused) {
    SCOPED_TRACE(date);
    const fs::path output = folder_ / "refused.json";
    const fs::path errors = folder_ / "refused.err";
    Release release;
    release.pub_date = date;
    // The script's standard error goes to a file: the reason is part of what is tested.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>'" + errors.string() + "'", "sh"};
    for (auto& arg : publish_argv("package", release, output)) argv.push_back(arg);
    // Status 1 and no output file: the script refuses before it signs.
    EXPECT_EQ(testing::exit_status_of(argv), 1);
    EXPECT_FALSE(fs::exists(output));
    const std::string said = testing::read_text_file(errors);
    EXPECT_NE(
        said.find("publish-update: --pub-date '" + date + "' is not a time the program reads"),
        std::string::npos)
        << said;
  }

  // Accepted forms include lowercase t and z with a fraction. The manifest keeps the text
  // verbatim, and UpdateManifest::parse must accept it, so what the script lets through is what
  // the program reads.
  for (const std::string date : {"2026-03-01T10:05:00+02:00", "2026-03-01t08:05:00.5z"}) {
    SCOPED_TRACE(date);
    Release release;
    release.pub_date = date;
    const json::object manifest = publish("package", release);
    EXPECT_EQ(manifest.at("pub_date").as_string(), date);
    EXPECT_TRUE(update::UpdateManifest::parse(json::serialize(manifest)).has_value());
  }
}

}  // namespace
}  // namespace quorvane::app
