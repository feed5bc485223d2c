// Connecting tokens against the dev service: the result lines, the poller list, and the rule
// that every poller dropped from the list has been stopped, also when runs overlap.

#include "app/connect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "platform/secret_store.hpp"
#include "support/e2e_fixture.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::E2eFixture;
using testing::E2eOptions;

core::TokenEntry token(std::string id, std::string label, std::string value, bool enabled = true) {
  return core::TokenEntry{std::move(id), std::move(label), std::move(value), enabled};
}

// Changes the shared configuration as a save does: under its lock, pollers untouched.
void edit_config(const app::ConfigHandle& config,
                 const std::function<void(core::AppConfig&)>& edit) {
  async::block_on([](app::ConfigHandle handle,
                     std::function<void(core::AppConfig&)> change) -> async::Task<void> {
    co_await handle->with(change);
  }(config, edit));
}

class Connecting : public ::testing::Test {
 public:
  Connecting() : e2e(E2eOptions{{"tok-a", "tok-b", "tok-c"}, 20s}) {}

  void SetUp() override { ASSERT_TRUE(e2e.ready()) << e2e.reason(); }

  // Every loop of the test has ended before the next test's logger is installed.
  void TearDown() override {
    if (state) async::block_on(app::stop_all_pollers(state->pollers));
    EXPECT_TRUE(all_loops_ended());
    if (HasFailure()) {
      for (const auto& line : e2e.log().lines()) {
        std::fprintf(stderr, "log: %s | %s\n", line.target.c_str(), line.message.c_str());
      }
    }
  }

  app::AppState& make_state(std::vector<core::TokenEntry> tokens) {
    core::AppConfig config;
    config.server_url = e2e.service().base_url() + "/";
    config.tokens = std::move(tokens);
    state.emplace(std::move(config));
    return *state;
  }

  app::ConnectEnv env() const {
    return app::ConnectEnv{e2e.backends(), e2e.http_settings(), testing::quick_timings()};
  }

  std::expected<std::string, std::string> connect() { return connect(env()); }
  std::expected<std::string, std::string> connect(const app::ConnectEnv& with) {
    return async::block_on(app::connect_all(state->pollers, state->config, with));
  }

  // The names of the printers that the service was sent last.
  std::vector<std::string> registered_printers() {
    std::vector<std::string> names;
    const auto clients = e2e.service().clients();
    if (clients.empty()) return names;
    for (const auto& p : clients.front().registration.at("printers").as_array())
      names.emplace_back(p.at("name").as_string());
    return names;
  }

  // Token ids of the list's entries, with each entry's poller registered for the final stop.
  std::vector<std::string> entries() {
    return async::block_on([](app::PollerListHandle pollers,
                              E2eFixture* fixture) -> async::Task<std::vector<std::string>> {
      co_return co_await pollers->with([fixture](const std::vector<app::PollerEntry>& list) {
        std::vector<std::string> ids;
        for (const auto& entry : list) {
          fixture->adopt(entry.poller);
          ids.push_back(entry.token_id);
        }
        return ids;
      });
    }(state->pollers, &e2e));
  }

  std::vector<network::Poller> pollers() {
    return async::block_on(
        [](app::PollerListHandle handle) -> async::Task<std::vector<network::Poller>> {
          co_return co_await handle->with([](const std::vector<app::PollerEntry>& list) {
            std::vector<network::Poller> result;
            for (const auto& entry : list) result.push_back(entry.poller);
            return result;
          });
        }(state->pollers));
  }

  // The client name the service was sent (and echoes): the host name.
  std::string client_name() {
    const auto clients = e2e.service().clients();
    if (clients.empty()) return {};
    return std::string(clients.front().registration.at("clientName").as_string());
  }

  bool all_loops_ended() {
    return E2eFixture::wait_until(
        [&] {
          return e2e.log().count("Quorvane Poller gestoppt") ==
                 e2e.log().count("Quorvane Poller gestartet");
        },
        10s);
  }

  E2eFixture e2e;
  std::optional<app::AppState> state;
};

TEST_F(Connecting, RejectedTokenGetsItsLineAndTheOtherOneConnects) {
  make_state({token("1", "Lager", "tok-rejected"), token("2", "Büro", "tok-b")});
  const auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Lager: Registrierung fehlgeschlagen - Invalid token\nBüro: Verbunden als " +
                         client_name());
  EXPECT_EQ(entries(), std::vector<std::string>{"2"});
  const auto running = pollers();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(running.front().is_running());
  EXPECT_EQ(running.front().client().token(), "tok-b");
  // The server URL's trailing slash is gone before "/api".
  EXPECT_EQ(running.front().client().base_url(), e2e.service().base_url());
  // connect_all logs nothing of its own.
  for (const auto& line : e2e.log().lines()) EXPECT_NE(line.target, core::log::target::kLib);
}

TEST_F(Connecting, OnlyEnabledTokensAreConnectedInListOrder) {
  make_state({token("1", "Eins", "tok-a", false), token("2", "Zwei", "tok-b"),
              token("3", "Drei", "tok-c", false)});
  const auto result = connect();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Zwei: Verbunden als " + client_name());
  EXPECT_EQ(entries(), std::vector<std::string>{"2"});

  // The list keeps the token order of the configuration.
  edit_config(state->config, [](core::AppConfig& config) {
    for (auto& t : config.tokens) t.enabled = true;
  });
  ASSERT_TRUE(connect());
  EXPECT_EQ(entries(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Connecting, AllTokensRejectedFailsAndLeavesNoPollerRunning) {
  make_state({token("1", "Lager", "tok-a"), token("2", "Büro", "tok-b")});
  ASSERT_TRUE(connect());
  const auto before = pollers();
  ASSERT_EQ(before.size(), 2u);

  e2e.service().remove_token("tok-a");
  e2e.service().remove_token("tok-b");
  const auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Lager: Registrierung fehlgeschlagen - Invalid token\n"
            "Büro: Registrierung fehlgeschlagen - Invalid token");
  EXPECT_TRUE(entries().empty());
  for (const auto& poller : before) EXPECT_FALSE(poller.is_running());
  EXPECT_TRUE(all_loops_ended());
}

TEST_F(Connecting, NoEnabledTokenChangesNothing) {
  make_state({token("1", "Lager", "tok-a")});
  ASSERT_TRUE(connect());
  const auto before = pollers();

  edit_config(state->config,
              [](core::AppConfig& config) { config.tokens.front().enabled = false; });
  const auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Keine aktiven Tokens konfiguriert");
  EXPECT_EQ(entries(), std::vector<std::string>{"1"});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before.front().is_running());
}

TEST_F(Connecting, AutoConnectLogsItsOutcome) {
  make_state({token("1", "Lager", "tok-a")});
  async::block_on(app::auto_connect(state->pollers, state->config, env()));
  EXPECT_TRUE(e2e.log().contains("Auto-connect: Lager: Verbunden als " + client_name()));
  EXPECT_EQ(entries().size(), 1u);

  async::block_on(app::stop_all_pollers(state->pollers));
  make_state({token("1", "Lager", "tok-a", false)});
  async::block_on(app::auto_connect(state->pollers, state->config, env()));
  const auto lines = e2e.log().lines();
  const auto warned = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.message == "Auto-connect fehlgeschlagen: Keine aktiven Tokens konfiguriert";
  });
  ASSERT_NE(warned, lines.end());
  EXPECT_EQ(warned->level, core::log::Level::Warn);
  EXPECT_EQ(warned->target, core::log::target::kLib);
}

// At login the network or the service may not be up yet: a registration that failed for a
// passing reason is tried again until it succeeds, and a job sent meanwhile prints once; a
// refused token is not tried again.
void expect_auto_connect_outlasts(Connecting& t, const testing::Fault& fault) {
  auto& e2e = t.e2e;
  e2e.service().inject_fault(fault);
  // Faults hit the first registrations, which are Lager's; Kasse's token is refused.
  t.make_state({token("1", "Lager", "tok-a"), token("2", "Kasse", "tok-refused")});
  async::block_on(app::auto_connect(t.state->pollers, t.state->config, t.env()));
  EXPECT_TRUE(
      e2e.log().contains("Auto-connect fehlgeschlagen: Lager: Registrierung fehlgeschlagen - "));

  testing::JobDraft job;
  job.printer = std::string(testing::kLabelQueue);
  job.content = "^XA^FDretry^FS^XZ";
  const auto id = e2e.enqueue(job, "tok-a");
  ASSERT_TRUE(E2eFixture::wait_until([&] { return t.entries().size() == 1; }, 30s));
  const auto status = e2e.wait_for_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "completed");
  EXPECT_EQ(e2e.service().job(id)->acks, 1);
  EXPECT_TRUE(e2e.log().contains("Lager: Verbunden als " + t.client_name()));
  EXPECT_EQ(e2e.log().count("Kasse: Registrierung fehlgeschlagen - Invalid token"), 1u);
}

TEST_F(Connecting, AutoConnectOutlastsAServiceAnswering503) {
  expect_auto_connect_outlasts(*this,
                               testing::Fault::reply("register", 503, R"({"error":"busy"})", 1));
}

TEST_F(Connecting, AutoConnectOutlastsAServiceThatDropsTheConnection) {
  expect_auto_connect_outlasts(*this, testing::Fault::drop_connection("register", 1));
}

// A disconnect ends the retrying: nothing connects behind the user's back.
TEST_F(Connecting, AutoConnectRetryEndsAtADisconnect) {
  e2e.service().inject_fault(testing::Fault::reply("register", 503, R"({"error":"busy"})", 1000));
  make_state({token("1", "Lager", "tok-a")});
  async::block_on(app::auto_connect(state->pollers, state->config, env()));
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e.log().count("Lager: Registrierung fehlgeschlagen - ") >= 3; }, 20s));
  async::block_on(app::stop_all_pollers(state->pollers));
  e2e.service().clear_faults();
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e.log().contains("Lager: Verbindungsversuche beendet"); }, 20s));
  EXPECT_EQ(entries().size(), 0u);
  EXPECT_FALSE(e2e.log().contains("Lager: Verbunden als"));
}

// What cannot pass by waiting fails with its line and waits the long pause (minutes) before its
// next try: a server address without a scheme, a token that no header can carry. Another
// state's token, refused twice with 503 and then let in, shows how far a retry at the short
// pace would have got by then.
TEST_F(Connecting, PermanentErrorsWaitTheLongPauseBeforeTheirNextTry) {
  struct Case {
    const char* what;
    std::string server_url;
    std::string token;
    std::string line;
  };
  const std::string port = std::to_string(e2e.service().port());
  const std::vector<Case> cases = {
      {"server address without scheme", "127.0.0.1", "tok-a",
       "Lager: Registrierung fehlgeschlagen - HTTP error: invalid URL: Bad scheme"},
      // Read as the scheme "localhost".
      {"host and port without scheme", "localhost:" + port, "tok-a",
       "Lager: Registrierung fehlgeschlagen - HTTP error: invalid URL: Unsupported URL scheme"},
      {"token with a control character", e2e.service().base_url(), "tok-a\x01",
       "Lager: Registrierung fehlgeschlagen - HTTP error: invalid HTTP header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e.log().clear();
    make_state({token("1", "Lager", c.token)});
    edit_config(state->config, [&](core::AppConfig& config) { config.server_url = c.server_url; });
    async::block_on(app::auto_connect(state->pollers, state->config, env()));
    EXPECT_TRUE(e2e.log().contains("Auto-connect fehlgeschlagen: " + c.line));

    e2e.service().inject_fault(testing::Fault::reply("register", 503, "busy", 2));
    core::AppConfig witness_config;
    witness_config.server_url = e2e.service().base_url();
    witness_config.tokens = {token("9", "Zeuge", "tok-b")};
    app::AppState witness(std::move(witness_config));
    async::block_on(app::auto_connect(witness.pollers, witness.config, env()));
    ASSERT_TRUE(E2eFixture::wait_until(
        [&] { return e2e.log().contains("Zeuge: Verbunden als " + client_name()); }, 20s));
    async::block_on(app::stop_all_pollers(witness.pollers));
    ASSERT_TRUE(all_loops_ended());
    EXPECT_EQ(e2e.log().count("Zeuge: Registrierung fehlgeschlagen - "), 2u);
    EXPECT_EQ(e2e.log().count("Lager: Registrierung fehlgeschlagen - "), 1u);
    EXPECT_TRUE(entries().empty());
  }
}

// A retry registers with the configuration as it is at each attempt: a server address
// corrected in the settings is used by the next attempt.
TEST_F(Connecting, RetryTakesTheServerAddressSavedMeanwhile) {
  make_state({token("1", "Lager", "tok-a")});
  // Nothing listens on port 1 of the loopback: every attempt finds no connection.
  edit_config(state->config,
              [](core::AppConfig& config) { config.server_url = "http://127.0.0.1:1"; });
  async::block_on(app::auto_connect(state->pollers, state->config, env()));
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e.log().count("Lager: Registrierung fehlgeschlagen - HTTP error: ") >= 3; },
      20s));
  const std::string url = e2e.service().base_url();
  edit_config(state->config, [&](core::AppConfig& config) { config.server_url = url; });
  ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 1; }, 20s));
  EXPECT_EQ(pollers().front().client().base_url(), url);
}

// A connect clicked while the service is down, and a token change then, keep trying like the
// start-up connect, until the service lets them in.
TEST_F(Connecting, ManualConnectAndRestartKeepTryingWhileTheServiceIsDown) {
  struct Case {
    const char* what;
    std::function<void(Connecting&)> run;
  };
  const std::vector<Case> cases = {
      {"connect",
       [](Connecting& t) {
         const auto result = t.connect();
         ASSERT_FALSE(result);
         EXPECT_EQ(result.error(),
                   "Lager: Registrierung fehlgeschlagen - Server error (503): busy");
       }},
      {"token change",
       [](Connecting& t) {
         async::block_on(app::restart_pollers(t.state->pollers, t.state->config, t.env()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e.log().clear();
    make_state({token("1", "Lager", "tok-a")});
    e2e.service().inject_fault(testing::Fault::reply("register", 503, "busy", 3));
    c.run(*this);
    ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 1; }, 20s));
    EXPECT_EQ(e2e.log().count("Lager: Registrierung fehlgeschlagen - Server error (503): busy"),
              c.what == std::string("connect") ? 2u : 3u);
    EXPECT_TRUE(e2e.log().contains("Lager: Verbunden als " + client_name()));
    async::block_on(app::stop_all_pollers(state->pollers));
    ASSERT_TRUE(all_loops_ended());
  }
}

// The retry of a manual connect ends like that of the start-up connect: at a disconnect,
// another connect or a token change, whichever comes; only what came later connects.
TEST_F(Connecting, ManualConnectRetryEndsWhenTheUserMovesOn) {
  struct Case {
    const char* what;
    std::function<void(Connecting&)> act;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"disconnect",
       [](Connecting& t) { async::block_on(app::stop_all_pollers(t.state->pollers)); }, 0},
      {"another connect", [](Connecting& t) { (void)t.connect(); }, 1},
      {"token change",
       [](Connecting& t) {
         async::block_on(app::restart_pollers(t.state->pollers, t.state->config, t.env()));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e.log().clear();
    make_state({token("1", "Lager", "tok-a")});
    e2e.service().inject_fault(testing::Fault::reply("register", 503, "busy", 1000000));
    ASSERT_FALSE(connect());
    ASSERT_TRUE(E2eFixture::wait_until(
        [&] { return e2e.log().count("Lager: Registrierung fehlgeschlagen - ") >= 3; }, 20s));
    c.act(*this);
    e2e.service().clear_faults();
    ASSERT_TRUE(E2eFixture::wait_until(
        [&] {
          return e2e.log().contains("Lager: Verbindungsversuche beendet") &&
                 entries().size() == c.entries;
        },
        20s));
    EXPECT_EQ(e2e.log().count("Lager: Verbunden als"), c.entries);
    async::block_on(app::stop_all_pollers(state->pollers));
    ASSERT_TRUE(all_loops_ended());
  }
}

// A token that connects on a later attempt takes its place in token order, not the end.
TEST_F(Connecting, RetriedTokenKeepsItsPlaceInTokenOrder) {
  // The fault hits the first registration, Lager's; Büro connects at once.
  e2e.service().inject_fault(testing::Fault::reply("register", 503, "busy", 1));
  make_state({token("1", "Lager", "tok-a"), token("2", "Büro", "tok-b")});
  async::block_on(app::auto_connect(state->pollers, state->config, env()));
  ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 2; }, 20s));
  EXPECT_EQ(entries(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Connecting, RestartLogsEachTokenAndStopsEverythingWhenNoTokenIsLeft) {
  make_state({token("1", "Lager", "tok-rejected"), token("2", "Büro", "tok-b")});
  async::block_on(app::restart_pollers(state->pollers, state->config, env()));
  std::vector<std::string> lib_lines;
  for (const auto& line : e2e.log().lines()) {
    if (line.target == core::log::target::kLib) lib_lines.push_back(line.message);
  }
  EXPECT_EQ(lib_lines,
            (std::vector<std::string>{"Lager: Registrierung fehlgeschlagen - Invalid token",
                                      "Büro: Verbunden als " + client_name()}));
  const auto before = pollers();
  ASSERT_EQ(before.size(), 1u);

  edit_config(state->config, [](core::AppConfig& config) {
    for (auto& t : config.tokens) t.enabled = false;
  });
  const auto mark = e2e.log().lines().size();
  async::block_on(app::restart_pollers(state->pollers, state->config, env()));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(before.front().is_running());
  const auto lines = e2e.log().lines();
  for (auto i = mark; i < lines.size(); ++i) EXPECT_NE(lines[i].target, core::log::target::kLib);
}

TEST_F(Connecting, OverlappingRunsLeaveOnePollerPerTokenAndStopAllOthers) {
  make_state({token("1", "Lager", "tok-a"), token("2", "Büro", "tok-b")});
  // Slow registrations make the two runs overlap for certain.
  testing::Fault slow;
  slow.endpoint = "register";
  slow.count = 4;
  slow.delay = 150ms;
  e2e.service().inject_fault(slow);

  auto first = std::async(std::launch::async, [&] { return connect(); });
  auto second = std::async(std::launch::async, [&] { return connect(); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  EXPECT_EQ(entries(), (std::vector<std::string>{"1", "2"}));
  for (const auto& poller : pollers()) EXPECT_TRUE(poller.is_running());
  // Four loops were started; the two whose run lost the race end on their own.
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] {
        return e2e.log().count("Quorvane Poller gestartet") == 4 &&
               e2e.log().count("Quorvane Poller gestoppt") == 2;
      },
      10s));
  EXPECT_EQ(e2e.service().clients().size(), 2u);
}

TEST_F(Connecting, DisconnectDuringRegistrationLosesToTheConnectThatStoresLast) {
  make_state({token("1", "Lager", "tok-a")});
  testing::Fault slow;
  slow.endpoint = "register";
  slow.delay = 500ms;
  e2e.service().inject_fault(slow);

  auto running = std::async(std::launch::async, [&] { return connect(); });
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] {
        for (const auto& request : e2e.service().requests()) {
          if (request.target == "/api/quorvane/client/register") return true;
        }
        return false;
      },
      10s));
  // While the connect registers, the list is empty and a disconnect has nothing to stop.
  EXPECT_TRUE(entries().empty());
  async::block_on(app::stop_all_pollers(state->pollers));
  ASSERT_TRUE(running.get());
  EXPECT_EQ(entries(), std::vector<std::string>{"1"});
  for (const auto& poller : pollers()) EXPECT_TRUE(poller.is_running());
}

// A token that the service refuses stays in view with its error and is tried again after the
// long pause: enabled at the service meanwhile, it connects in its place in token order.
TEST_F(Connecting, RefusedTokenStaysInViewAndConnectsOnceTheServiceTakesIt) {
  make_state({token("1", "Lager", "tok-late"), token("2", "Büro", "tok-b")});
  auto with = env();
  with.refused_retry = 300ms;
  const auto result = connect(with);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(state->pollers->troubles(),
            (std::vector<app::TokenTrouble>{{"1", "Lager", "Invalid token"}}));
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] {
        return e2e.log().contains(
            "Lager: Registrierung fehlgeschlagen - Invalid token (Retry in 300ms)");
      },
      20s));
  e2e.service().add_token("tok-late");
  ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 2; }, 20s));
  EXPECT_EQ(entries(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(state->pollers->troubles().empty());

  // A disconnect ends the tries and empties the rows.
  async::block_on(app::stop_all_pollers(state->pollers));
  make_state({token("3", "Theke", "tok-never")});
  ASSERT_FALSE(connect(with));
  EXPECT_EQ(state->pollers->troubles().size(), 1u);
  async::block_on(app::stop_all_pollers(state->pollers));
  EXPECT_TRUE(state->pollers->troubles().empty());
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e.log().contains("Theke: Verbindungsversuche beendet"); }, 20s));
}

// A stored token whose key is out of reach (the keyring locked, say) is never sent as the
// protected text it is; once the key can be read again, the next try connects with the token.
TEST_F(Connecting, LockedStoredTokenIsNeverSentAndConnectsOnceItsKeyIsBack) {
  testing::ScratchFolder folder{"quorvane-locked-token"};
  platform::SecretStoreOptions keyed;
  keyed.key_file = folder.path() / "a" / "key";
  keyed.use_secret_service = false;
  const std::string stored = core::base64_encode(*platform::SecretStore(keyed).protect("tok-a"));

  platform::SecretStoreOptions locked = keyed;
  locked.key_file = folder.path() / "b" / "key";
  // Something stands where the key is read from, and cannot be read as a key.
  std::filesystem::create_directories(locked.key_file);
  auto store = std::make_shared<platform::SecretStore>(locked);
  // As the configuration's load met it.
  ASSERT_FALSE(store->unprotect(*core::base64_decode(stored)));

  make_state({token("1", "Kasse", stored)});
  auto with = env();
  with.protector = store;
  with.refused_retry = 200ms;
  const auto result = connect(with);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kasse: Gespeicherter Token kann nicht entsperrt werden");
  EXPECT_EQ(state->pollers->troubles(),
            (std::vector<app::TokenTrouble>{
                {"1", "Kasse", "Gespeicherter Token kann nicht entsperrt werden"}}));
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] {
        return e2e.log().count("Kasse: Gespeicherter Token kann nicht entsperrt werden") >= 2;
      },
      20s));
  EXPECT_TRUE(e2e.service().requests().empty()) << "nothing was sent";

  std::filesystem::remove_all(locked.key_file);
  std::filesystem::copy_file(keyed.key_file, locked.key_file);
  ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 1; }, 20s));
  EXPECT_EQ(pollers().front().client().token(), "tok-a");
  EXPECT_TRUE(state->pollers->troubles().empty());
  for (const auto& request : e2e.service().requests())
    EXPECT_NE(request.header("X-Quorvane-Token"), stored);
}

// Without an answer from cupsd no registration goes out (an empty printer list would tell the
// service there is no printer): the connect waits for it, bounded, and says so; past the bound
// the token stays in view and registers in the background once cupsd answers.
TEST_F(Connecting, RegistrationWaitsForAPrintSystemStartedAfterTheClient) {
  struct Case {
    const char* what;
    std::chrono::milliseconds bound;
  };
  for (const Case c : {Case{"within the bound", 60s}, Case{"past the bound", 0ms}}) {
    SCOPED_TRACE(c.what);
    e2e.log().clear();
    e2e.service().admin("POST", "/admin/reset");
    make_state({token("1", "Kasse", "tok-a")});
    auto with = env();
    with.spooler_wait = c.bound;
    e2e.cups().stop();
    auto running = std::async(std::launch::async, [&] { return connect(with); });
    ASSERT_TRUE(E2eFixture::wait_until(
        [&] {
          return e2e.log().contains(
                     "Warte auf das Drucksystem vor der Registrierung: Drucksystem nicht "
                     "erreichbar") ||
                 e2e.log().contains(
                     "Kasse: Registrierung wartet auf das Drucksystem - Drucksystem nicht "
                     "erreichbar");
        },
        20s));
    EXPECT_TRUE(e2e.service().clients().empty());
    if (c.bound == 0ms) {
      const auto result = running.get();
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(
          "Kasse: Registrierung wartet auf das Drucksystem - Drucksystem nicht erreichbar: "))
          << result.error();
      ASSERT_EQ(state->pollers->troubles().size(), 1u);
    }
    ASSERT_TRUE(e2e.cups().start()) << e2e.cups().error();
    if (c.bound != 0ms) {
      const auto result = running.get();
      ASSERT_TRUE(result) << result.error();
    }
    ASSERT_TRUE(E2eFixture::wait_until([&] { return entries().size() == 1; }, 20s));
    EXPECT_EQ(registered_printers(), e2e.cups().queue_names());
    EXPECT_EQ(e2e.service().clients().front().registrations, 1);
    async::block_on(app::stop_all_pollers(state->pollers));
    ASSERT_TRUE(all_loops_ended());
  }
}

// Each heartbeat compares the printers with those registered; a queue added or removed while
// connected is registered again, unchanged printers are not.
TEST_F(Connecting, PrintersChangedWhileConnectedAreRegisteredAgain) {
  make_state({token("1", "Kasse", "tok-a")});
  auto with = env();
  with.timings.heartbeat_period = 200ms;
  ASSERT_TRUE(connect(with));
  ASSERT_EQ(entries().size(), 1u);
  const auto contains = [](const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
  };

  ASSERT_TRUE(e2e.cups().add_queue("Neu_Drucker", 300));
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return contains(registered_printers(), "Neu_Drucker"); }, 20s));
  EXPECT_TRUE(
      e2e.log().contains(fmt::format("Kasse: Druckerliste geändert, neu registriert ({} Drucker)",
                                     e2e.cups().queue_names().size() + 1)));
  ASSERT_TRUE(e2e.cups().remove_queue("Neu_Drucker"));
  ASSERT_TRUE(
      E2eFixture::wait_until([&] { return !contains(registered_printers(), "Neu_Drucker"); }, 20s));

  const auto before = e2e.service().clients().front();
  ASSERT_TRUE(E2eFixture::wait_until(
      [&] { return e2e.service().clients().front().heartbeats >= before.heartbeats + 3; }, 20s));
  EXPECT_EQ(e2e.service().clients().front().registrations, before.registrations);
}

TEST_F(Connecting, StopAllOnAnEmptyListDoesNothing) {
  make_state({});
  async::block_on(app::stop_all_pollers(state->pollers));
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace quorvane
