#!/usr/bin/env python3
"""The page in a real WebKitGTK view (the browser that ships with WebKitGTK, driven through
WebKitWebDriver), with the stand-in native side of harness/stub.js. Covers what only a real
engine shows: rendering, keyboard focus, outside text staying text, local storage across a reload,
and that every tab fits the smallest window. Screenshots of each tab at 900x640 and 700x500 go to
the output folder.

    tests/support/run-with-desktop.sh --services-on-demand python3 tests/ui/harness_test.py --out <folder>
"""
import argparse
import json
import os
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from serve_harness import HarnessServer  # noqa: E402
from webdriver import OVERFLOWING_SCRIPT, Keys, Session, WebKitDriver, wait_until  # noqa: E402

BROWSER = os.environ.get("QUORVANE_TEST_BROWSER", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
OUT = pathlib.Path("ui-harness")
SIZES = [(900, 640), (700, 500)]

server = driver = session = None


def setUpModule():
    global server, driver, session
    OUT.mkdir(parents=True, exist_ok=True)
    server = HarnessServer().__enter__()
    driver = WebKitDriver(log_path=OUT / "webdriver.log")
    session = Session.start(driver.url, BROWSER, browser_name="MiniBrowser")


def tearDownModule():
    if session:
        session.close()
    if driver:
        driver.close()
    if server:
        server.__exit__(None, None, None)


class PageTest(unittest.TestCase):
    s: Session

    def setUp(self):
        self.s = session

    # Helpers

    def open(self, scenario="default", size=(900, 640)):
        self.s.set_viewport(*size)
        self.s.get(f"{server.url}?scenario={scenario}")
        self.s.wait_for_css(".app")
        self.s.wait_for_script("return __harness.callsOf('get_config').length === 1 && "
                               "document.querySelector('.app') !== null")
        self.s.execute("localStorage.clear()")

    def harness(self, method, *args):
        return self.s.execute(f"return __harness.{method}(...arguments)", *args)

    def calls(self, name):
        return self.s.execute("return __harness.callsOf(arguments[0]).map(c => c.args)", name)

    def tab(self, name):
        self.s.find(f".tab[data-tab={name}]").click()
        self.s.wait_for_css(f".tab.active[data-tab={name}]")

    def button(self, label, scope="body"):
        return wait_until(lambda: next((b for b in self.s.find_all(f"{scope} button") if b.text == label), None),
                          message=f"button {label!r}")

    def texts(self, css):
        return self.s.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)", css)

    def absent(self, css):
        self.s.settle()
        return self.s.execute("return document.querySelector(arguments[0]) === null", css)

    def emit(self, event, payload):
        self.harness("emit", event, payload)

    def assert_fits(self, where):
        """Nothing sticks out of the viewport and no frame part scrolls sideways."""
        problems = self.s.execute(OVERFLOWING_SCRIPT)
        self.assertEqual(problems, [], where)

    def shot(self, name):
        self.s.screenshot(OUT / f"{name}.png")


class ScreensTest(PageTest):
    def test_each_tab_at_both_sizes(self):
        for width, height in SIZES:
            size = f"{width}x{height}"
            with self.subTest(size=size):
                self.open(size=(width, height))
                self.s.wait_for_text(".conn-state", "Verbunden (2 Tokens)")
                self.assertEqual(self.texts(".app-footer span"), ["Verbunden (2 Tokens)", "Quorvane v1.0.0"])
                self.assert_fits(f"status {size}")
                self.shot(f"status-{size}")

                self.tab("printers")
                self.s.wait_for_css(".printer-item")
                self.button("Test", ".printer-item:nth-child(2)").click()
                self.s.wait_for_text(".result-box", "Testseite gesendet")
                self.assert_fits(f"printers {size}")
                self.shot(f"printers-{size}")

                self.tab("history")
                self.s.wait_for_text(".history-empty", "Noch keine Druckaufträge in dieser Sitzung.")
                self.assert_fits(f"history {size}")
                self.shot(f"history-{size}")

                self.tab("settings")
                self.s.wait_for_text(".about-text strong", "Quorvane v1.0.2")
                self.s.wait_for_text(".autostart-state", "✓ Im Windows-Autostart registriert")
                self.button("+ Token hinzufügen").click()
                self.s.wait_for_css(".add-form")
                self.assert_fits(f"settings {size}")
                self.shot(f"settings-{size}")
                self.s.execute("document.querySelector('.view-settings > .card:nth-child(2)').scrollIntoView()")
                self.shot(f"settings-app-{size}")
                self.s.execute("const c = document.querySelector('.app-content'); c.scrollTop = c.scrollHeight;")
                self.shot(f"settings-end-{size}")

                self.tab("status")
                self.emit("update-available", self.s.execute("return __harness.native.update"))
                self.button("Notizen anzeigen").click()
                self.s.wait_for_css(".update-notes")
                self.assert_fits(f"banner {size}")
                self.shot(f"banner-{size}")


class BehaviourTest(PageTest):
    def test_outside_text_stays_text(self):
        self.open()
        self.tab("printers")
        self.s.wait_for_css(".printer-item")
        self.assertIn("Etiketten <b>Zebra</b>", self.texts(".printer-name"))
        self.assertTrue(self.absent(".printer-list b"))
        self.assertEqual(self.texts(".printer-item:first-child .printer-badge"), ["Standard", "ZPL", "Netzwerk"])

        self.tab("settings")
        self.button("+ Token hinzufügen").click()
        label = '<img src=x onerror="window.__ran=1">Kasse'
        self.s.find(".add-form input[name=label]").send_keys(f"  {label} ")
        self.s.find(".add-form input[name=token]").send_keys("tenant-7:<script>window.__ran=2</script>")
        self.button("Hinzufügen").click()
        self.s.wait_for_script("return document.querySelectorAll('.token-row').length === 3")
        self.assertEqual(self.calls("add_token"), [{"label": label, "token": "tenant-7:<script>window.__ran=2</script>"}])
        self.assertEqual(self.texts(".token-row .token-label")[-1], label)
        self.assertEqual(self.texts(".token-row .token-value")[-1], "tenant-7:<script>win...")
        self.assertTrue(self.absent(".token-list img, .token-list script"))

        self.tab("status")
        self.emit("update-available", {"version": "<b>9</b>", "notes": "<i>x</i>\nzwei", "date": None})
        self.button("Notizen anzeigen").click()
        notes = self.s.wait_for_css(".update-notes")
        self.assertEqual(self.s.execute("return arguments[0].textContent", notes), "<i>x</i>\nzwei")
        self.assertEqual(self.texts(".update-title"), ["Update auf Version <b>9</b> verfügbar"])
        self.assertTrue(self.absent(".update-banner i, .update-banner b"))
        self.assertIsNone(self.s.execute("return window.__ran === undefined ? null : window.__ran"))

    def test_error_box_kept_across_tabs_and_cleared_by_connect(self):
        self.open("offline")
        self.harness("fail", "connect", "A: Fehler - <b>401</b>\nB: Fehler - 401")
        self.button("Verbinden").click()
        box = self.s.wait_for_css(".error-box")
        self.assertEqual(self.s.execute("return arguments[0].textContent", box), "A: Fehler - <b>401</b>\nB: Fehler - 401")
        self.assertEqual(box.css("white-space"), "pre-wrap")
        self.shot("status-error-900x640")
        for name in ("printers", "history", "settings", "status"):
            self.tab(name)
            self.assertEqual(len(self.s.find_all(".error-box")), 1, name)
        self.harness("succeed", "connect")
        self.button("Verbinden").click()
        wait_until(lambda: self.absent(".error-box"), message="the error box to clear")

    def test_printer_test_results_and_reload(self):
        self.open()
        self.tab("printers")
        self.s.wait_for_css(".printer-item")
        self.harness("fail", "test_print", "Spooler error: Drucker offline")
        self.harness("hold", "test_print")
        self.button("Test", ".printer-item:nth-child(1)").click()
        busy = self.button("...", ".printer-item:nth-child(1)")
        self.assertFalse(busy.enabled)
        self.assertTrue(self.button("Test", ".printer-item:nth-child(2)").enabled)
        self.harness("release", "test_print")
        box = self.s.wait_for_text(".result-box", "Bondrucker Theke: Spooler error: Drucker offline")
        self.assertIn("failure", box.attribute("class"))
        self.button("Aktualisieren").click()
        self.s.wait_for_css(".printer-item")
        self.assertEqual(len(self.calls("get_printers")), 2)
        self.tab("status")
        self.tab("printers")
        self.s.wait_for_css(".printer-item")
        self.assertTrue(self.absent(".result-box"))

    def test_dismissed_update_stays_hidden_after_reload(self):
        self.open()
        self.emit("update-available", {"version": "1.1.0", "notes": "", "date": None})
        self.button("Später").click()
        self.assertTrue(self.absent(".update-banner"))
        self.assertEqual(self.s.execute("return localStorage.getItem('quorvane.updateDismissed')"), "1.1.0")

        self.s.get(f"{server.url}?scenario=default")
        self.s.wait_for_script("return __harness.listenerCount('update-available') === 1")
        self.emit("update-available", {"version": "1.1.0", "notes": "", "date": None})
        self.assertTrue(self.absent(".update-banner"))
        self.emit("update-available", {"version": "1.2.0", "notes": "", "date": None})
        self.s.wait_for_text(".update-title", "Update auf Version 1.2.0 verfügbar")

    def test_install_progress_and_error(self):
        self.open()
        self.emit("update-available", {"version": "1.1.0", "notes": "", "date": None})
        self.harness("hold", "install_update")
        self.button("Jetzt installieren").click()
        self.s.wait_for_text(".update-progress-text", "Lädt …")
        self.assertTrue(self.absent(".update-banner .btn"))
        self.emit("update-progress", {"downloaded": 50, "total": 200})
        self.s.wait_for_text(".update-progress-text", "Lädt 25 %")
        self.assertEqual(self.s.find(".progress-fill").attribute("style"), "width: 25%")
        self.harness("release", "install_update")
        self.s.wait_for_text(".update-error", "Installation fehlgeschlagen: Signatur ungültig")
        self.button("Jetzt installieren")
        self.assertTrue(self.absent(".progress"))

    def test_keyboard_alone(self):
        self.open("offline")
        self.button("Verbinden")
        wait_until(lambda: self.button("Verbinden").enabled, message="Verbinden enabled")

        def focused():
            return self.s.execute("""
                const el = document.activeElement, cs = getComputedStyle(el);
                return [el.getAttribute('aria-label') || el.textContent, cs.outlineStyle, cs.outlineWidth,
                        el.matches(':focus-visible')];""")

        seen = []
        for _ in range(5):
            self.s.press_keys(Keys.TAB)
            seen.append(focused())
        self.assertEqual([f[0] for f in seen], ["Verbinden", "Status", "Drucker", "Verlauf", "Einstellungen"])
        for name, style, width, visible in seen:
            self.assertTrue(visible and style != "none" and width != "0px", f"{name} shows its focus")
        self.shot("keyboard-focus-900x640")

        self.s.press_keys(Keys.ENTER)
        self.s.wait_for_css(".tab.active[data-tab=settings]")
        self.s.wait_for_css(".view-settings")
        order = []
        for _ in range(8):
            self.s.press_keys(Keys.TAB)
            order.append(focused()[0])
        self.assertEqual(order, ["+ Token hinzufügen", "Kasse Theke", "Token entfernen", "POS Tablet 1",
                                 "Token entfernen", "Autostart mit Windows", "Im Hintergrund laufen",
                                 "Jetzt nach Updates suchen"], "Speichern is skipped while disabled")

        self.s.press_chord(Keys.SHIFT, Keys.TAB)
        self.s.press_chord(Keys.SHIFT, Keys.TAB)
        self.assertEqual(focused()[0], "Autostart mit Windows")
        self.s.press_keys(Keys.SPACE)
        self.s.wait_for_css(".toggle.active[aria-label='Autostart mit Windows']")
        self.s.press_keys(Keys.TAB, Keys.TAB)
        self.assertEqual(focused()[0], "Speichern")
        self.s.press_keys(Keys.ENTER)
        self.s.wait_for_text(".saved-notice", "Gespeichert!")
        saved = self.calls("save_config")
        self.assertEqual(len(saved), 1)
        self.assertEqual(saved[0]["config"]["server_url"], "https://print.example.test")
        self.assertEqual(saved[0]["config"]["auto_start"], True)
        wait_until(lambda: self.absent(".saved-notice"), timeout=30, message="the saved notice to end")
        self.assertEqual(len(self.calls("get_autostart_enabled")), 3)


def main():
    global OUT
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=str(OUT), help="folder for screenshots and the driver log")
    args, rest = parser.parse_known_args()
    OUT = pathlib.Path(args.out).resolve()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
