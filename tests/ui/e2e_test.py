#!/usr/bin/env python3
"""The page in the real program, end to end: WebKitWebDriver starts the automation build, whose
commands talk to the development cloud service on loopback and to the private cupsd. Each
scenario group is one program start (the update banner group two: it restarts the program);
the cases of a group run in order on that run. Screenshots of each tab go to the output folder.

    tests/support/run-with-desktop.sh --services-on-demand python3 tests/ui/e2e_test.py --program <quorvane-automation>
        --devservice <quorvane-devservice> --cups-sandbox <quorvane-cups-sandbox> --out <folder>

The update check of the program goes to the maker's HTTPS endpoint, which the program takes from
its built-in manifest only; in tests that request ends at a dead loopback proxy. So no native
"update-available" event can be had here: the banner cases hand the event to the page's listener
through the bridge script's delivery function, exactly as the native side's delivery script
does. install_update meets the same dead end and answers the updater's error text, which the
banner must show.
"""
import argparse
import base64
import os
import pathlib
import re
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from e2e_support import DEADLINE, CupsSandbox, DevService, Profile, ProgramRun, Tray, X11, wait_until  # noqa: E402
from webdriver import OVERFLOWING_SCRIPT, Keys  # noqa: E402

OPTIONS = None
OUT = None
TEMP = None
service = None
cups = None

# Two client tokens the dev service accepts; the first is longer than the 20 characters shown.
TOKEN_KASSE = "tenant-e2e:kasse-0123456789abcdef"
TOKEN_MARKUP = "tenant-e2e:markup-0123456789"
MARKUP_LABEL = '<img src="x" onerror="window.__injected = 1"><b>Theke</b> & <i>Co</i>'
ZPL = b"^XA^FO50,50^ADN,36,20^FDQuorvane^FS\r\n^XZ"

# The page subscribes to "update-available" first, so its listener is the bridge script's
# handler 1 ("update-progress" is 2). A change of that order fails the banner cases at their
# first banner check.
UPDATE_AVAILABLE_HANDLER = 1


def setUpModule():
    global OUT, TEMP, service, cups
    OUT = pathlib.Path(OPTIONS.out)
    OUT.mkdir(parents=True, exist_ok=True)
    TEMP = tempfile.TemporaryDirectory(prefix="quorvane-ui-e2e-")
    cups = CupsSandbox(OPTIONS.cups_sandbox, log_path=OUT / "cups-sandbox.log")
    service = DevService(OPTIONS.devservice, tokens=[TOKEN_KASSE, TOKEN_MARKUP],
                         log_path=OUT / "devservice.log")


def tearDownModule():
    if service:
        service.close()
    if cups:
        cups.close()
    if TEMP:
        TEMP.cleanup()


class ProgramCase(unittest.TestCase):
    program: ProgramRun = None

    @classmethod
    def start(cls, profile, name):
        cls.program = ProgramRun(OPTIONS.program, profile, env=cups.env(), log_folder=OUT, name=name)
        cls.s = cls.program.session
        return cls.program

    @classmethod
    def stop(cls, name):
        if cls.program:
            try:
                cls.program.save_log(OUT / f"{name}-quorvane.log")
            finally:
                cls.program.stop()
                cls.program = None

    # Page helpers

    def tab(self, name):
        self.s.find(f".tab[data-tab={name}]").click()
        self.s.wait_for_css(f".tab.active[data-tab={name}]")
        self.s.wait_for_css(f".view-{name}", timeout=DEADLINE)

    def button(self, label, scope="body"):
        return wait_until(lambda: next((b for b in self.s.find_all(f"{scope} button") if b.text == label), None),
                          timeout=DEADLINE, message=f"button {label!r} in {scope}")

    def texts(self, css):
        return self.s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)", css)

    def wait_equal(self, read, expected, what):
        """Waits until read() gives `expected`; a timeout names what was read last."""
        last = []

        def match():
            last[:] = [read()]
            return last[0] == expected
        try:
            wait_until(match, timeout=DEADLINE, message=what)
        except TimeoutError:
            self.fail(f"{what}: wanted {expected!r}, last read {last[0] if last else None!r}")

    def wait_texts(self, css, expected):
        self.wait_equal(lambda: self.texts(css), expected, f"the texts of {css}")

    def stat(self, label):
        """The value of the statistics tile with this label."""
        return self.s.execute("""for (const c of document.querySelectorAll('.stat-card'))
                                   if (c.querySelector('.stat-label').textContent === arguments[0])
                                     return c.querySelector('.stat-value').textContent;
                                 return null;""", label)

    def shot(self, name):
        self.s.screenshot(OUT / f"{name}.png")


class PageWithServiceAndPrinters(ProgramCase):
    """Settings, status, printers and history on one program run that starts without tokens."""

    @classmethod
    def setUpClass(cls):
        cls.profile = Profile(pathlib.Path(TEMP.name) / "main")
        cls.profile.write_config(server_url=service.base_url)
        cls.start(cls.profile, "main")

    @classmethod
    def tearDownClass(cls):
        cls.stop("main")

    def add_token(self, label, token, submit_with_enter=False):
        self.button("+ Token hinzufügen").click()
        label_field = self.s.wait_for_css("input[name=label]")
        label_field.send_keys(label)
        token_field = self.s.find("input[name=token]")
        token_field.send_keys(token)
        if submit_with_enter:
            token_field.send_keys(Keys.ENTER)
        else:
            self.button("Hinzufügen", ".add-form").click()

    def test_1_token_added_in_settings_connects(self):
        self.tab("settings")
        self.s.wait_for_text(".token-empty", "Noch keine Tokens konfiguriert.")
        # Blanks around the inputs are not part of what is stored.
        self.add_token("  Kasse Vorne  ", f"  {TOKEN_KASSE}\t")
        self.wait_texts(".token-label", ["Kasse Vorne"])
        self.assertEqual(self.texts(".token-value"), [TOKEN_KASSE[:20] + "..."])
        self.assertEqual(self.s.find_all("input[name=label]"), [], "the add form closes")
        stored = self.profile.config()["tokens"]
        self.assertEqual([(t["label"], t["enabled"]) for t in stored], [("Kasse Vorne", True)])
        self.assertNotIn(TOKEN_KASSE, self.profile.config_path.read_text("utf-8"),
                         "the token value is kept protected in config.json")

        self.tab("status")
        self.s.wait_for_text(".conn-state", "Verbunden (1 Token)", timeout=DEADLINE)
        self.assertEqual(self.texts(".app-footer span"), ["Verbunden (1 Token)", "Quorvane v1.0.0"])
        self.assertEqual(self.texts(".conn-label"), ["Kasse Vorne"])
        self.s.wait_for_text(".conn-sub", "Long-Poll aktiv — wartet auf Druckaufträge", timeout=DEADLINE)
        self.button("Trennen", ".app-header")
        self.assertIn(TOKEN_KASSE, [c["token"] for c in service.clients()])

    def test_2_job_enqueued_at_the_service_raises_the_printed_count(self):
        self.tab("status")
        self.s.wait_for_text(".conn-state", "Verbunden (1 Token)", timeout=DEADLINE)
        self.assertEqual(self.stat("Gedruckt"), "0")
        job = {"title": "Versand 4711", "printerName": "Zebra_ZD420", "contentType": "zpl",
               "contentBase64": base64.b64encode(ZPL).decode(), "contentSizeBytes": len(ZPL),
               "copies": 1, "documentType": "zpl"}
        job_id = service.enqueue(TOKEN_KASSE, job)
        self.assertEqual(service.wait_for_status(job_id)["status"], "completed")
        self.wait_equal(lambda: self.stat("Gedruckt"), "1", "the Gedruckt tile")
        self.assertEqual((self.stat("Fehlgeschlagen"), self.stat("Gesamt")), ("0", "1"))
        self.assertEqual(self.texts(".conn-count"), ["1 gedruckt"])
        self.assertNotEqual(self.stat("Letzter Poll"), "—")
        # "completed" says cupsd took the job; its backend writes the queue's file after that.
        wait_until(lambda: ("Versand 4711", ZPL) in cups.captured("Zebra_ZD420"), timeout=DEADLINE,
                   message="the job in the queue's file")
        self.shot("status")

    def test_2b_an_unchanged_answer_reads_the_same_every_time(self):
        # The page takes an answer for unchanged when its JSON text is: the keys must come in one
        # order every time, or every status poll renders the page anew. Values are left out, so a
        # poll that starts between the calls changes nothing here.
        shapes = self.s.execute_async(
            """const done = arguments[arguments.length - 1];
               const shape = (v) => JSON.stringify(v, (k, x) => (x !== null && typeof x === 'object' ? x : 0));
               const ask = (name) => window.__QUORVANE__.invoke(name, {}).then(shape);
               Promise.all(['get_status', 'get_config'].flatMap((name) => Array.from({ length: 6 }, () => ask(name))))
                 .then(done, (e) => done(String(e)));""")
        self.assertEqual(len(shapes), 12, shapes)
        self.assertEqual(set(shapes[:6]), {shapes[0]}, "get_status")
        self.assertEqual(set(shapes[6:]), {shapes[6]}, "get_config")
        self.assertIn('"connections":[{', shapes[0], "a connected token's row is in the status")

    def test_3_printers_tab_lists_the_queues_and_prints_a_test_page(self):
        self.tab("printers")
        self.s.wait_for_css(".printer-item", timeout=DEADLINE)
        self.assertEqual(self.texts(".card-title")[0], f"Installierte Drucker ({len(cups.queues)})")
        rows = self.s.execute("""return [...document.querySelectorAll('.printer-item')].map(r => ({
            name: r.querySelector('.printer-name').textContent,
            meta: r.querySelector('.printer-meta').textContent,
            badges: [...r.querySelectorAll('.printer-badge')].map(b => [b.textContent, b.classList.contains('default')])}));""")
        self.assertEqual([r["name"] for r in rows], cups.queues)
        # The listing's DPI is the class's (203 for label printers, 300 otherwise), not the queue's.
        expected = {
            "Network_Copier": ([["Netzwerk", False]], "300 DPI"),
            "Office_Laser": ([["Standard", True]], "300 DPI"),
            "Zebra_ZD420": ([["ZPL", False]], "203 DPI"),
        }
        for row in rows:
            with self.subTest(printer=row["name"]):
                badges, dpi = expected[row["name"]]
                self.assertEqual(row["badges"], badges)
                self.assertTrue(row["meta"].endswith(f" · {dpi}"), row["meta"])
        self.assertIn("Generic ZPL Label Printer", rows[2]["meta"])

        before = len(cups.captured("Office_Laser"))
        self.s.find(".printer-item:nth-child(2) button").click()
        box = self.s.wait_for_text(".result-box", "Office_Laser: Testseite gesendet", timeout=DEADLINE)
        self.assertIn("success", box.attribute("class"))
        self.assertEqual(self.s.find(".printer-item:nth-child(2) button").text, "Test")
        printed = wait_until(lambda: cups.captured("Office_Laser")[before:], timeout=DEADLINE,
                             message="the test page at the Office_Laser queue")
        self.assertEqual(printed[0][0], "Quorvane Testseite")
        self.assertTrue(printed[0][1], "the test page has content")
        self.shot("printers")

    def test_4_token_label_with_markup_shows_as_text(self):
        self.tab("settings")
        self.wait_texts(".token-label", ["Kasse Vorne"])
        self.add_token(MARKUP_LABEL, TOKEN_MARKUP, submit_with_enter=True)
        self.wait_texts(".token-label", ["Kasse Vorne", MARKUP_LABEL])
        markup_in = "return document.querySelectorAll(arguments[0] + ' img, ' + arguments[0] + ' b, ' + arguments[0] + ' i').length"
        self.assertEqual(self.s.execute(markup_in, ".token-list"), 0)
        self.shot("settings")

        self.tab("status")
        self.s.wait_for_text(".conn-state", "Verbunden (2 Tokens)", timeout=DEADLINE)
        self.assertEqual(sorted(self.texts(".conn-label")), sorted(["Kasse Vorne", MARKUP_LABEL]))
        self.assertEqual(self.s.execute(markup_in, ".conn-list"), 0)
        self.assertIsNone(self.s.execute("return window.__injected === undefined ? null : window.__injected"))

    def test_4b_a_token_already_configured_is_refused(self):
        self.tab("settings")
        self.wait_texts(".token-label", ["Kasse Vorne", MARKUP_LABEL])
        self.add_token("Noch einmal", TOKEN_KASSE)
        self.s.wait_for_text(".token-error", 'Dieser Token ist bereits konfiguriert ("Kasse Vorne")',
                             timeout=DEADLINE)
        self.assertEqual(self.texts(".token-label"), ["Kasse Vorne", MARKUP_LABEL])
        self.assertEqual(len(self.profile.config()["tokens"]), 2)
        self.button("Abbrechen").click()

    def job_rows(self):
        return self.s.execute("""return [...document.querySelectorAll('.job-item')].map(r => [
            r.querySelector('.job-title').textContent, r.querySelector('.job-meta').textContent,
            r.querySelector('.job-status').textContent, r.querySelector('.job-status').className,
            (r.querySelector('.job-error') || {}).textContent || null]);""")

    def test_5_history_tab_lists_this_runs_jobs_newest_first(self):
        self.tab("history")
        self.wait_equal(lambda: len(self.job_rows()), 1, "the printed job's row")
        title, meta, pill, pill_class, error = self.job_rows()[0]
        self.assertEqual((title, pill, pill_class, error), ("Versand 4711", "Gedruckt", "job-status completed", None))
        self.assertRegex(meta, r"^Zebra_ZD420 · zpl · \d\d:\d\d:\d\d$")

        # A job that fails while the tab is open: its row comes on top within a status period,
        # with the reason the service was told.
        job = {"title": "Rechnung 17", "printerName": "Gibt_es_nicht", "contentType": "zpl",
               "contentBase64": base64.b64encode(ZPL).decode(), "contentSizeBytes": len(ZPL),
               "copies": 1, "documentType": "invoice"}
        status = service.wait_for_status(service.enqueue(TOKEN_KASSE, job))
        self.assertEqual(status["status"], "failed")
        self.wait_equal(lambda: len(self.job_rows()), 2, "the failed job's row")
        title, meta, pill, pill_class, error = self.job_rows()[0]
        self.assertEqual((title, pill, pill_class), ("Rechnung 17", "Fehler", "job-status failed"))
        self.assertRegex(meta, r"^Gibt_es_nicht · invoice · \d\d:\d\d:\d\d$")
        self.assertEqual(error, status["message"])
        self.assertEqual(self.job_rows()[1][0], "Versand 4711")
        self.shot("history")

    def test_6_settings_saved_with_the_keyboard_alone_keep_the_configured_server(self):
        self.tab("settings")
        self.s.wait_for_text(".autostart-state", "Nicht im Windows-Autostart", timeout=DEADLINE)
        self.s.find(".tab[data-tab=settings]").click()  # the focus starts on the tab strip

        def focused():
            return self.s.execute("""const el = document.activeElement, cs = getComputedStyle(el);
                return [el.getAttribute('aria-label') || el.textContent, el.matches(':focus-visible')
                        && cs.outlineStyle !== 'none' && cs.outlineWidth !== '0px'];""")

        seen = []
        while not seen or seen[-1][0] != "Autostart mit Windows":
            self.assertLess(len(seen), 10, f"Tab reaches the autostart switch (went {seen})")
            self.s.press_keys(Keys.TAB)
            seen.append(focused())
        self.assertEqual([name for name, _ in seen],
                         ["+ Token hinzufügen", "Kasse Vorne", "Token entfernen", MARKUP_LABEL,
                          "Token entfernen", "Autostart mit Windows"])
        self.assertTrue(all(visible for _, visible in seen), f"every stop shows its focus: {seen}")
        self.s.press_keys(Keys.SPACE)
        self.s.wait_for_css(".toggle.active[aria-label='Autostart mit Windows']")
        self.s.press_keys(Keys.TAB, Keys.TAB)
        self.assertEqual(focused(), ["Speichern", True])
        self.s.press_keys(Keys.ENTER)
        self.s.wait_for_text(".saved-notice", "Gespeichert!")
        wait_until(lambda: self.profile.config()["auto_start"], timeout=DEADLINE, message="auto_start saved")
        saved = self.profile.config()
        self.assertEqual(saved["server_url"], service.base_url, "the configured server is kept")
        self.assertEqual([t["label"] for t in saved["tokens"]], ["Kasse Vorne", MARKUP_LABEL])
        # The autostart query when the notice ends sees the entry the save wrote.
        self.s.wait_for_text(".autostart-state", "✓ Im Windows-Autostart registriert", timeout=DEADLINE)
        wait_until(lambda: not self.s.find_all(".saved-notice"), timeout=DEADLINE, message="the notice to end")
        self.assertTrue(any((self.profile.dirs["config"] / "autostart").glob("*.desktop")), "the autostart entry")

    def test_6b_about_box_names_the_configured_server(self):
        self.tab("settings")
        self.wait_texts(".about-text:nth-of-type(2)",
                        ["Verbunden mit: 127.0.0.1© Quorvane. Alle Rechte vorbehalten."])

    def test_7_every_tab_fits_the_smallest_window_with_real_data(self):
        self.s.set_viewport(700, 500)
        try:
            for name in ("status", "printers", "history", "settings"):
                with self.subTest(tab=name):
                    self.tab(name)
                    if name == "printers":
                        self.s.wait_for_css(".printer-item", timeout=DEADLINE)
                    self.assertEqual(self.overflowing(), [], name)
                    self.shot(f"{name}-700x500")
        finally:
            self.s.set_viewport(900, 640)

    def test_8_a_stopped_cupsd_holds_the_printer_call_not_the_window(self):
        # A stopped cupsd takes connections and never answers: the listing waits for its time-out
        # on the blocking pool, and meanwhile the window keeps painting frames. Then the call
        # says that the print system does not answer, not that there is no printer.
        os.kill(cups.cupsd_pid, signal.SIGSTOP)
        try:
            self.s.execute("""window.__printers = undefined;
                window.__QUORVANE__.invoke('get_printers').then(
                  (r) => { window.__printers = { ok: r }; }, (e) => { window.__printers = { error: e }; });""")
            for _ in range(3):
                self.assertTrue(self.s.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"))
            self.assertIsNone(self.s.execute("return window.__printers === undefined ? null : window.__printers;"),
                              "the listing answered before cupsd's time-out")
            answer = self.s.wait_for_script("return window.__printers;", timeout=DEADLINE)
        finally:
            os.kill(cups.cupsd_pid, signal.SIGCONT)
        unreachable = ("Drucksystem nicht erreichbar: CUPS antwortet nicht unter "
                       f"{cups.server} (0x00000502)")
        self.assertEqual(answer, {"error": unreachable})

        # The printers view says so and keeps the list it had, also on a new visit.
        os.kill(cups.cupsd_pid, signal.SIGSTOP)
        try:
            self.tab("status")
            self.tab("printers")
            self.s.wait_for_text(".unreachable", unreachable, timeout=DEADLINE)
            self.assertEqual(self.texts(".printer-name"), cups.queues)
            self.assertNotIn("Keine Drucker gefunden", self.s.find(".view-printers").text)
            self.shot("printers-unreachable")
        finally:
            os.kill(cups.cupsd_pid, signal.SIGCONT)
        self.button("Aktualisieren").click()
        wait_until(lambda: not self.s.find_all(".unreachable") and self.s.find_all(".printer-item"),
                   timeout=DEADLINE, message="the list without the note")

    def overflowing(self):
        """Elements that stick out of the viewport sideways, and frame parts that scroll sideways."""
        self.s.settle()
        return self.s.execute(OVERFLOWING_SCRIPT)


class PollFailuresWhileTheServiceIsDown(ProgramCase):
    """Two connected tokens, then the service stopped and started again on its port: while every
    poll fails each row turns amber with the poll's error and since when none answered, the
    header dot too; connected and the last pass's time stay as they were. A service of its own,
    holding polls briefly, so polls answer often (but not at once: an empty poll answered within
    a second is followed by a pause)."""

    TOKENS = {"Kasse": "tenant-e2e:poll-kasse", "Lager": "tenant-e2e:poll-lager"}

    @classmethod
    def setUpClass(cls):
        cls.log = OUT / "devservice-polls.log"
        cls.service = DevService(OPTIONS.devservice, tokens=cls.TOKENS.values(), log_path=cls.log,
                                 hold_ms=1500)
        cls.profile = Profile(pathlib.Path(TEMP.name) / "polls")
        cls.profile.write_config(server_url=cls.service.base_url)
        cls.start(cls.profile, "polls")

    @classmethod
    def tearDownClass(cls):
        cls.stop("polls")
        if cls.service:
            cls.service.close()

    def header_dot(self):
        return self.s.execute("return document.querySelector('.app-header .status-dot').className")

    def failing_rows(self):
        return self.texts(".conn-row.failing .conn-label")

    def test_1_rows_turn_amber_while_every_poll_fails_and_green_again(self):
        for label, token in self.TOKENS.items():
            self.assertEqual(self.program.invoke("add_token", {"label": label, "token": token})[0], "ok")
        self.tab("status")
        self.s.wait_for_text(".conn-state", "Verbunden (2 Tokens)", timeout=DEADLINE)
        self.wait_texts(".conn-label", ["Kasse", "Lager"])
        self.assertEqual(self.failing_rows(), [])
        self.assertEqual(self.header_dot(), "status-dot online")

        # Both have had a poll answered, so the rows can tell since when none did.
        wait_until(lambda: all(c["last_answered_poll"] for c in self.program.invoke("get_status")[1]["connections"]),
                   timeout=DEADLINE, message="an answered poll of each token")
        port = self.service.port
        self.service.close()
        self.wait_equal(self.failing_rows, ["Kasse", "Lager"], "the amber rows")
        self.wait_equal(self.header_dot, "status-dot failing", "the header dot")
        for text in self.texts(".conn-error"):
            self.assertRegex(text, r"^HTTP error: ")
        for text in self.texts(".conn-since"):
            self.assertRegex(text, r"^seit \d\d:\d\d:\d\d$")
        self.assertEqual(len(self.texts(".conn-since")), 2)
        # Every connection failing reads as a failure in the header, the card and the footer.
        self.wait_texts(".conn-state", ["Verbindung gestört"])
        self.assertEqual(self.texts(".app-footer span"), ["Verbindung gestört", "Quorvane v1.0.0"])
        self.assertNotIn("Long-Poll aktiv", self.texts(".conn-sub")[0])
        self.assertNotEqual(self.stat("Letzter Poll"), "—")
        self.shot("status-polls-failing")

        type(self).service = DevService(OPTIONS.devservice, tokens=self.TOKENS.values(),
                                        log_path=self.log, port=port, hold_ms=1500)
        self.wait_equal(self.failing_rows, [], "the rows without amber")
        self.wait_equal(self.header_dot, "status-dot online", "the header dot")
        self.assertEqual(self.texts(".conn-error") + self.texts(".conn-since"), [])
        self.assertEqual(self.texts(".conn-state"), ["Verbunden (2 Tokens)"])
        self.assertEqual(self.texts(".app-footer span"), ["Verbunden (2 Tokens)", "Quorvane v1.0.0"])

    def test_2_a_token_the_service_refuses_stays_as_a_red_row(self):
        self.assertEqual(self.program.invoke("add_token", {"label": "Filiale", "token": "tenant-e2e:unbekannt"})[0], "ok")
        self.tab("status")
        self.wait_texts(".conn-label", ["Kasse", "Lager", "Filiale"])
        self.assertEqual(self.texts(".conn-row.unconnected .conn-label"), ["Filiale"])
        self.assertEqual(self.texts(".conn-row.unconnected .conn-error"), ["Invalid token"])
        self.assertEqual(self.texts(".conn-row.unconnected .status-dot"), [""])
        self.assertIn("offline", self.s.find(".conn-row.unconnected .status-dot").attribute("class"))
        self.assertEqual(self.texts(".conn-state"), ["Verbunden (2 Tokens)"])
        self.shot("status-token-refused")


def without_elapsed_time(text):
    # The HTTP engine's connect error tells how long the attempt took; that figure differs by call.
    return re.sub(r"after \d+ ms", "after N ms", text)


class WindowClosedToTray(ProgramCase):
    """Closed to the tray, the page asks for no status; shown again through the tray menu, it
    asks at once and shows the status of that moment."""

    # Every get_status the page sends, and for each visibility change the state and the number
    # of calls sent by then. The page's own handler was added at load, so it has run when ours
    # runs: a call it makes at once is already counted.
    WATCH = """const ch = window.webkit.messageHandlers.quorvane;
               const post = ch.postMessage.bind(ch);
               window.__statusCalls = 0;
               window.__changes = [];
               ch.postMessage = (m) => { if (m && m.cmd === 'get_status') window.__statusCalls++; return post(m); };
               document.addEventListener('visibilitychange', () =>
                 window.__changes.push([document.visibilityState, window.__statusCalls]));"""

    @classmethod
    def setUpClass(cls):
        cls.tray = Tray()
        cls.profile = Profile(pathlib.Path(TEMP.name) / "tray")
        cls.profile.write_config(server_url=service.base_url, minimize_to_tray=True)
        cls.start(cls.profile, "tray")
        cls.tray.wait_for_item()
        cls.x = X11()
        cls.window = wait_until(cls.x.main_window, timeout=DEADLINE, message="the main window")

    @classmethod
    def tearDownClass(cls):
        cls.stop("tray")
        cls.tray.close()

    def calls(self):
        return self.s.execute("return window.__statusCalls")

    def test_status_waits_while_hidden_and_is_asked_at_once_when_shown(self):
        self.s.execute(self.WATCH)
        wait_until(lambda: self.calls() >= 1, timeout=DEADLINE, message="a status call while shown")

        self.x.request_close(self.window)
        wait_until(lambda: self.s.execute("return document.visibilityState") == "hidden",
                   timeout=DEADLINE, message="the page to be hidden")
        at_hide = self.calls()
        # A page timer of three status periods has fired: the status timer had its chances.
        self.s.execute_async("const done = arguments[arguments.length - 1]; setTimeout(done, 6000);")
        self.assertEqual(self.calls(), at_hide, "no status call while hidden")

        self.tray.click_show()
        wait_until(lambda: self.s.execute("return document.visibilityState") == "visible",
                   timeout=DEADLINE, message="the page to be shown")
        changes = self.s.execute("return window.__changes")
        self.assertEqual([state for state, _ in changes], ["hidden", "visible"])
        self.assertEqual(changes[1][1], at_hide + 1, "the status is asked the moment the page shows")
        wait_until(lambda: self.calls() >= at_hide + 2, timeout=DEADLINE, message="the timer running again")


class UpdateBannerAcrossRestart(ProgramCase):
    """The dismissal is kept in the page's local storage across a restart of the program; the
    install error shows the updater's own text."""

    NOTES = "Neu:\n- <b>schneller</b> Druck\n- Fehler behoben"

    @classmethod
    def setUpClass(cls):
        cls.profile = Profile(pathlib.Path(TEMP.name) / "update")
        cls.profile.write_config(server_url=service.base_url)

    @classmethod
    def tearDownClass(cls):
        cls.stop("update-2")

    def announce(self, version):
        self.program.deliver(UPDATE_AVAILABLE_HANDLER, "update-available",
                         {"version": version, "notes": self.NOTES, "date": "2026-03-01T10:00:00Z"})

    def banner_titles(self):
        self.s.settle()
        return self.texts(".update-banner .update-title")

    def test_1_dismissed_version_shows_no_banner_after_a_restart(self):
        self.start(self.profile, "update-1")
        self.announce("1.0.3")
        self.wait_texts(".update-banner .update-title", ["Update auf Version 1.0.3 verfügbar"])
        self.button("Später", ".update-banner").click()
        wait_until(lambda: not self.s.find_all(".update-banner"), timeout=DEADLINE, message="the banner to go")
        self.assertEqual(self.s.execute("return localStorage.getItem('quorvane.updateDismissed')"), "1.0.3")
        self.stop("update-1")

        self.start(self.profile, "update-2")
        self.assertEqual(self.s.execute("return localStorage.getItem('quorvane.updateDismissed')"), "1.0.3")
        self.announce("1.0.3")
        self.assertEqual(self.banner_titles(), [])
        # The same path shows another version, so the banner above stayed away for the dismissal.
        self.announce("1.0.4")
        self.wait_texts(".update-banner .update-title", ["Update auf Version 1.0.4 verfügbar"])

    def test_2_install_error_line_shows_the_updaters_text(self):
        self.assertIsNotNone(self.program, "needs the second run of the case before")
        if self.banner_titles() != ["Update auf Version 1.0.4 verfügbar"]:
            self.announce("1.0.4")
            self.wait_texts(".update-banner .update-title", ["Update auf Version 1.0.4 verfügbar"])
        self.button("Notizen anzeigen", ".update-banner").click()
        self.wait_texts(".update-notes", [self.NOTES])
        self.assertEqual(self.s.execute("return document.querySelectorAll('.update-notes b').length"), 0)

        # What the updater answers when the update server cannot be reached.
        state, text = self.program.invoke("install_update")
        self.assertEqual(state, "error")
        self.assertTrue(text.startswith("Update manifest request failed: "), text)

        self.button("Jetzt installieren", ".update-banner").click()
        line = wait_until(lambda: self.texts(".update-error"), timeout=DEADLINE, message="the install error line")
        self.assertEqual([without_elapsed_time(t) for t in line],
                         [without_elapsed_time(f"Installation fehlgeschlagen: {text}")])
        self.button("Jetzt installieren", ".update-banner")
        self.button("Später", ".update-banner")
        self.assertEqual(self.texts(".update-progress-text"), [])
        self.shot("update-banner")


class UnreadableConfigInTheWindow(ProgramCase):
    """A config.json typed wrong by hand: the log says where, the window starts with the
    defaults, and the saves made in the window keep every copy of what the user wrote."""

    @staticmethod
    def by_hand(enabled, tail=""):
        return ("{\n"
                f'  "server_url": "http://127.0.0.1:9",\n'
                '  "tokens": [\n'
                "    {\n"
                '      "id": "00000000-0000-4000-8000-000000000001",\n'
                '      "label": "Kasse",\n'
                f'      "token": "{TOKEN_KASSE}",\n'
                f'      "enabled": {enabled}\n'
                "    }\n"
                "  ],\n"
                '  "auto_start": false,\n'
                f'  "minimize_to_tray": true{tail}\n'
                "}")

    @classmethod
    def setUpClass(cls):
        cls.profile = Profile(pathlib.Path(TEMP.name) / "unreadable")
        cls.first = cls.by_hand('"ja"')
        cls.profile.config_path.write_text(cls.first, "utf-8")
        cls.start(cls.profile, "unreadable")

    @classmethod
    def tearDownClass(cls):
        cls.stop("unreadable")

    def copy(self, n=0):
        path = self.profile.data_folder / ("config.json.broken" + (f".{n}" if n else ""))
        return path.read_text("utf-8") if path.exists() else None

    def test_1_the_log_names_line_column_and_field(self):
        kept = self.profile.data_folder / "config.json.broken"
        line = ("WARN quorvane_lib - config.json konnte nicht gelesen werden (line 8 column 18: "
                "tokens[0].enabled: invalid type: string, expected a boolean); es gelten die "
                f"Standardwerte, die Datei ist als {kept} gesichert")
        wait_until(lambda: line in self.profile.log_text(), timeout=DEADLINE, message="the WARN line")
        self.assertNotIn(TOKEN_KASSE, self.profile.log_text())
        self.tab("settings")
        self.s.wait_for_text(".token-empty", "Noch keine Tokens konfiguriert.")
        self.assertEqual(self.copy(), self.first)

    def test_2_saves_in_the_window_keep_the_copies(self):
        self.tab("settings")
        self.button("+ Token hinzufügen").click()
        self.s.wait_for_css("input[name=label]").send_keys("Kasse")
        self.s.find("input[name=token]").send_keys(TOKEN_KASSE)
        self.button("Hinzufügen", ".add-form").click()
        self.wait_texts(".token-label", ["Kasse"])
        self.assertEqual([t["label"] for t in self.profile.config()["tokens"]], ["Kasse"])
        self.assertEqual(self.copy(), self.first)

        # Broken by hand again while the program runs, then saved in the window.
        second = self.by_hand("true", tail=",")
        self.profile.config_path.write_text(second, "utf-8")
        self.s.find(".toggle[aria-label='Autostart mit Windows']").click()
        self.button("Speichern").click()
        self.s.wait_for_text(".saved-notice", "Gespeichert!", timeout=DEADLINE)
        # The notice shows before the save's outcome; the button turns off once it has succeeded.
        wait_until(lambda: not self.button("Speichern").enabled, timeout=DEADLINE,
                   message="the save to succeed")
        self.assertEqual(self.copy(), self.first)
        self.assertEqual(self.copy(1), second)
        self.assertEqual([t["label"] for t in self.profile.config()["tokens"]], ["Kasse"])
        self.assertIn("config.json konnte nicht gelesen werden (line 13 column 1: trailing comma) "
                      "und wurde als", self.profile.log_text())


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--cups-sandbox", required=True)
    parser.add_argument("--out", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, failfast=False)


if __name__ == "__main__":
    main()
