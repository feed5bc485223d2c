// The real program's main window and process under a desktop: closing the window (as a window
// manager asks for it) hides it or ends the program by minimize_to_tray, a hidden program keeps
// printing, and the session's stop signals end it with 0.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "desktop_program.hpp"
#include "support/cups_sandbox.hpp"
#include "support/devservice_process.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane::testing {
namespace {

using namespace std::string_literals;

constexpr std::string_view kToken = "desktop-token";

std::string config_json(std::string_view server_url, bool minimize_to_tray) {
  return fmt::format(
      R"({{"server_url":"{}","tokens":[{{"id":"00000000-0000-4000-8000-000000000001",)"
      R"("label":"Lager","token":"{}","enabled":true}}],"auto_start":false,)"
      R"("minimize_to_tray":{}}})",
      server_url, kToken, minimize_to_tray);
}

class WindowLifecycleTest : public DesktopProgramTest {
 protected:
  static void SetUpTestSuite() {
    // Before any thread of this process talks to CUPS; the program inherits CUPS_SERVER.
    ASSERT_TRUE(CupsSandbox::shared().running()) << CupsSandbox::shared().error();
    DesktopProgramTest::SetUpTestSuite();
  }
};

TEST_F(WindowLifecycleTest, CloseWithMinimizeToTrayHidesTheWindowAndTheProgramKeepsPrinting) {
  CupsSandbox& cups = CupsSandbox::shared();
  cups.reset_all();
  DevService service(DevServiceOptions::with_tokens({std::string(kToken)}));
  ASSERT_NO_FATAL_FAILURE(start_program(config_json(service.base_url(), true)));
  ASSERT_TRUE(service.wait_for_waiting_polls(1, kDesktopWait)) << program_.log_text();

  x_.request_close(*window_);
  ASSERT_TRUE(x_.wait_viewable(*window_, false)) << program_.log_text();
  ASSERT_TRUE(host_.sync(*item_)) << "the program no longer answers";
  ASSERT_TRUE(program_.running());

  const std::string zpl = "^XA^FO40,40^FDim Hintergrund^FS\r\n^XZ\x00\xff"s;
  JobDraft draft;
  draft.title = "Versteckt gedruckt";
  draft.printer = std::string(kLabelQueue);
  draft.content = zpl;
  const std::string id = service.enqueue_job(kToken, job_json(draft));
  std::vector<ReportedStatus> statuses;
  ASSERT_TRUE(run_until([&] { return !(statuses = service.statuses(id)).empty(); }))
      << program_.log_text();
  EXPECT_EQ(statuses.front().status, "completed") << statuses.front().body;
  ASSERT_TRUE(cups.wait_for_jobs(kLabelQueue, 1));
  EXPECT_EQ(cups.outputs(kLabelQueue), std::vector<std::string>{zpl});
  EXPECT_FALSE(x_.viewable(*window_));

  program_.send_signal(SIGTERM);
  EXPECT_EQ(program_.wait_for_exit(), 0) << program_.error_output();
}

// On a loaded machine the watcher can take longer to answer than a close waits for it. The tray
// it reported still shows the icon, so the window is hidden, not left in a task bar that is not
// there.
TEST_F(WindowLifecycleTest, CloseWhileTheWatcherDoesNotAnswerTrustsItsLastAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_program(config_json("http://127.0.0.1:9", true)));
  ASSERT_TRUE(program_.wait_for_log("Tray: a tray host is registered")) << program_.log_text();

  watcher().send_signal(SIGSTOP);
  struct Resume {
    ~Resume() { watcher().send_signal(SIGCONT); }
  } resume;
  x_.request_close(*window_);
  EXPECT_TRUE(x_.wait_viewable(*window_, false)) << program_.log_text();
  EXPECT_TRUE(program_.running());
}

TEST_F(WindowLifecycleTest, CloseWithoutMinimizeToTrayEndsTheProgramWithZero) {
  ASSERT_NO_FATAL_FAILURE(start_program(config_json("http://127.0.0.1:9", false)));
  x_.request_close(*window_);
  EXPECT_EQ(program_.wait_for_exit(), 0) << program_.error_output();
}

// GNOME Shell without a tray extension, or a watcher that no panel shows: a hidden window could
// not be brought back, so a close leaves it in the task bar, and printing goes on.
TEST(WindowLifecycleWithoutTray, CloseIconifiesTheWindowSaysSoOnceAndTheProgramKeepsPrinting) {
  const struct {
    const char* name;
    bool watcher;
  } cases[] = {{"a StatusNotifierWatcher without a host", true}, {"no tray at all", false}};
  CupsSandbox& cups = CupsSandbox::shared();
  ASSERT_TRUE(cups.running()) << cups.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cups.reset_all();
    std::optional<TrayWatcher> watcher;
    if (c.watcher) {
      watcher.emplace();
      ASSERT_TRUE(watcher->start());
    }
    DevService service(DevServiceOptions::with_tokens({std::string(kToken)}));
    ScratchFolder scratch;
    DesktopProgram program(scratch.path());
    program.write_config(config_json(service.base_url(), true));
    XSession x;
    x.watch_iconify_requests();
    ASSERT_TRUE(program.start());
    const auto window = x.wait_for_main_window(program.pid());
    ASSERT_TRUE(window && x.wait_viewable(*window, true)) << program.log_text();
    ASSERT_TRUE(service.wait_for_waiting_polls(1, kDesktopWait)) << program.log_text();

    for (std::size_t close = 1; close <= 2; ++close) {
      x.request_close(*window);
      ASSERT_TRUE(x.wait_for_iconify_requests(*window, close)) << program.log_text();
    }
    EXPECT_TRUE(x.viewable(*window)) << "the window was hidden with no tray to bring it back";
    const std::string log = program.log_text();
    const std::string line =
        "INFO quorvane_lib - Kein Infobereich zeigt das Quorvane-Symbol: das Fenster wird beim "
        "Schließen minimiert statt versteckt";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said more than once\n" << log;

    JobDraft draft;
    draft.title = "Minimiert gedruckt";
    draft.printer = std::string(kLabelQueue);
    draft.content = "^XA^FDminimiert^FS^XZ";
    const std::string id = service.enqueue_job(kToken, job_json(draft));
    std::vector<ReportedStatus> statuses;
    ASSERT_TRUE(run_until([&] { return !(statuses = service.statuses(id)).empty(); }))
        << program.log_text();
    EXPECT_EQ(statuses.front().status, "completed") << statuses.front().body;
    ASSERT_TRUE(program.running());
    program.send_signal(SIGTERM);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }
}

TEST(WindowLifecycleSignals, StopSignalsEndTheRunningDesktopProgramWithZero) {
  TrayWatcher watcher;
  ASSERT_TRUE(watcher.start());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ScratchFolder scratch;
    DesktopProgram program(scratch.path());
    ASSERT_TRUE(program.start());
    TrayHost host;
    XSession x;
    // Running in full: tray item registered, window shown.
    ASSERT_TRUE(host.wait_for_item(program.pid()));
    const auto window = x.wait_for_main_window(program.pid());
    ASSERT_TRUE(window && x.wait_viewable(*window, true));
    program.send_signal(signal);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
  }
}

}  // namespace
}  // namespace quorvane::testing
