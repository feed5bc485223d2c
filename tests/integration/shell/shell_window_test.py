#!/usr/bin/env python3
"""The shell's main window, driven end to end: WebKitWebDriver starts the test program (a build
that allows automation), and each case runs script in its real page.

    shell_window_test.py <path of quorvane-shell-test-app>

Runs under tests/support/run-with-desktop.sh (private bus, Xvfb, throwaway HOME). Every wait is
for a condition, bounded by a deadline.
"""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

APP = None
DEADLINE = 60.0


def wait_until(condition, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """One WebKitWebDriver process and at most one session on the test program."""

    def __init__(self):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._ready, "WebKitWebDriver to listen")
        self.session = None

    def _ready(self):
        try:
            return self.request("GET", "/status", timeout=2).get("ready", False)
        except (OSError, urllib.error.URLError):
            return False

    def request(self, method, path, body=None, timeout=DEADLINE):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def start(self, log_path):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "quorvane",
            "webkitgtk:browserOptions": {"binary": APP, "args": [log_path]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]
        self.request("POST", self._s("/timeouts"), {"script": int(DEADLINE * 1000)})
        # The page and its bridge are in place once the page's script has run.
        self.run("""const done = arguments[arguments.length - 1];
                    const t0 = Date.now();
                    (function check() {
                      if (window.__QUORVANE__ && document.readyState === 'complete') return done(true);
                      if (Date.now() - t0 > 30000) return done(false);
                      setTimeout(check, 20);
                    })();""")

    def _s(self, path):
        return "/session/%s%s" % (self.session, path)

    def run(self, script, *args):
        """Runs an async script; it ends by calling its last argument."""
        return self.request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def call(self, name, payload=None):
        """Invokes a command through the bridge: ("ok", value) or ("error", text)."""
        return tuple(self.run("""const done = arguments[arguments.length - 1];
            window.__QUORVANE__.invoke(arguments[0], arguments[1])
              .then(v => done(['ok', v]), e => done(['error', e]));""", name, payload if payload is not None else {}))

    def fire(self, name, payload):
        """Invokes a command that may end the program before the driver hears back."""
        try:
            self.run("arguments[arguments.length - 1](true); window.__QUORVANE__.invoke(arguments[0], arguments[1]);",
                     name, payload)
        except (AssertionError, OSError):
            pass

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self._s(""), timeout=20)
            except (AssertionError, OSError):
                pass
            self.session = None

    def close(self):
        self.stop()
        self.process.terminate()
        self.process.wait(timeout=20)


class Log:
    def __init__(self, path):
        self.path = path

    def text(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, needle, timeout=DEADLINE):
        wait_until(lambda: needle in self.text(), repr(needle) + " in the log", timeout)


class MainWindow(unittest.TestCase):
    """One program run shared by the cases that leave it running."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvane-shell-")
        cls.log = Log(os.path.join(cls.folder, "app.log"))
        cls.driver = Driver()
        cls.driver.start(cls.log.path)
        cls.log.wait_for("run event: Ready")

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()

    def test_one_main_window_with_title_and_size(self):
        state, info = self.driver.call("window_info")
        self.assertEqual(state, "ok")
        self.assertEqual(info["label"], "main")
        self.assertEqual(info["title"], "Quorvane - Cloud Print Client")
        self.assertEqual((info["width"], info["height"]), (900, 640))
        self.assertTrue(info["visible"])
        self.assertFalse(info["has_other"], "labels are compared exactly")
        self.assertIn("setup: window main exists", self.log.text())
        # Setup ran before Ready, once.
        text = self.log.text()
        self.assertLess(text.index("setup: window main"), text.index("run event: Ready"))
        self.assertEqual(text.count("run event: Ready"), 1)

    def test_web_engine_keeps_no_memory_pressure_watch(self):
        # The watch is a thread of the program that reads /proc/meminfo every few seconds, a
        # byte per read, however idle the window is.
        program = [pid for pid in os.listdir("/proc") if pid.isdigit() and self._child_of_driver(pid)]
        self.assertEqual(len(program), 1, "the driver started one program")
        threads = []
        for task in os.listdir("/proc/%s/task" % program[0]):
            with open("/proc/%s/task/%s/comm" % (program[0], task)) as f:
                threads.append(f.read().strip())
        self.assertNotIn("PressureMonitor", threads)

    def _child_of_driver(self, pid):
        try:
            with open("/proc/%s/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            return ppid == self.driver.process.pid and os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(APP)
        except (OSError, ValueError):
            return False

    def test_window_is_centred_and_keeps_its_minimum_size(self):
        rect = self.driver.request("GET", self.driver._s("/window/rect"))
        # Centred on the 1280 x 800 screen of the test display (no window manager, no frame).
        self.assertEqual((rect["x"], rect["y"], rect["width"], rect["height"]), (190, 80, 900, 640))
        smaller = self.driver.request("POST", self.driver._s("/window/rect"), {"width": 400, "height": 300})
        self.assertEqual((smaller["width"], smaller["height"]), (700, 500))
        larger = self.driver.request("POST", self.driver._s("/window/rect"), {"width": 1000, "height": 700})
        self.assertEqual((larger["width"], larger["height"]), (1000, 700))
        self.driver.request("POST", self.driver._s("/window/rect"), {"width": 900, "height": 640})

    def test_page_comes_from_the_embedded_table(self):
        state, assets = self.driver.call("asset_info")
        self.assertEqual(state, "ok")
        page = self.driver.run("""const done = arguments[arguments.length - 1];
            const src = document.querySelector('script[type=module]').getAttribute('src');
            fetch(src).then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b)).then(d => {
              const bytes = new Uint8Array(d);
              let s = ''; for (const x of bytes) s += String.fromCharCode(x);
              done({src, hash: btoa(s), url: location.href, title: document.title,
                    version: document.querySelector('#root').textContent});
            }, e => done({error: String(e)}));""")
        self.assertNotIn("error", page)
        self.assertEqual(page["url"], "quorvane://localhost/index.html")
        self.assertEqual(page["title"], "Quorvane")
        self.assertEqual(page["src"], assets["script"])
        self.assertEqual("'sha256-%s'" % page["hash"], assets["hash"])

    def test_command_answers_and_errors(self):
        cases = [
            ("get_app_version", {}, ("ok", "1.0.2")),
            ("x", {}, ("error", "Command x not found")),
            ("Get_App_Version", {}, ("error", "Command Get_App_Version not found")),
            ("get_app_version ", {}, ("error", "Command get_app_version  not found")),
            ("core:window/hide", {}, ("error", "Command core:window/hide not allowed by ACL")),
            ("core:event/emit", {"event": "update-available"},
             ("error", "Command core:event/emit not allowed by ACL")),
            ("updater/check", {}, ("error", "Command updater/check not allowed by ACL")),
            ("core:event/listen", {"handler": 1},
             ("error", "invalid args `event` for command `core:event/listen`: "
                       "command core:event/listen missing required key event")),
            ("core:event/listen", {"event": "update-available", "handler": "one"},
             ("error", "invalid args `handler` for command `core:event/listen`: "
                       "invalid type: string, expected an unsigned integer")),
            ("main_thread_answer", {}, ("ok", True)),
        ]
        for name, payload, expected in cases:
            with self.subTest(command=name):
                self.assertEqual(self.driver.call(name, payload), expected)

    def test_answer_from_a_worker_arrives_once(self):
        self.assertEqual(self.driver.call("answer_twice"), ("ok", "first"))
        self.log.wait_for("answered from a worker: true")
        # The page is still served normally afterwards.
        self.assertEqual(self.driver.call("get_app_version"), ("ok", "1.0.2"))

    def test_native_event_reaches_listener_until_unlisten(self):
        result = self.driver.run("""const done = arguments[arguments.length - 1];
            const b = window.__QUORVANE__;
            const seen = [];
            (async () => {
              const stop = await b.listen('update-available', m => seen.push(m.payload));
              await b.invoke('emit', {event: 'update-available', payload: {version: '9.9.9', notes: '<b>x</b>'}});
              const t0 = Date.now();
              while (seen.length === 0 && Date.now() - t0 < 30000) await new Promise(r => setTimeout(r, 20));
              await stop();
              // A probe listener shows when a later emission has been delivered.
              let probed = false;
              await b.listen('probe', () => { probed = true; });
              await b.invoke('emit', {event: 'update-available', payload: {version: '0'}});
              await b.invoke('emit', {event: 'probe', payload: null});
              const t1 = Date.now();
              while (!probed && Date.now() - t1 < 30000) await new Promise(r => setTimeout(r, 20));
              done({seen, probed});
            })().catch(e => done({error: String(e)}));""")
        self.assertNotIn("error", result)
        self.assertTrue(result["probed"])
        self.assertEqual(result["seen"], [{"version": "9.9.9", "notes": "<b>x</b>"}])

    def test_view_does_not_navigate_away(self):
        # Each way out is tried, then a bridge round trip: the web process sends its requests
        # in order, so a navigation would have been decided before the answer comes back.
        result = self.driver.run("""const done = arguments[arguments.length - 1];
            (async () => {
              location.href = 'http://127.0.0.1:9/elsewhere';
              const a = document.createElement('a');
              a.href = 'https://127.0.0.1:9/link';
              document.body.append(a);
              a.click();
              window.open('http://127.0.0.1:9/popup');
              const version = await window.__QUORVANE__.invoke('get_app_version', {});
              done({version, url: location.href});
            })().catch(e => done({error: String(e)}));""")
        self.assertEqual(result, {"version": "1.0.2", "url": "quorvane://localhost/index.html"})
        state, info = self.driver.call("window_info")
        self.assertEqual(state, "ok")

class Lifecycle(unittest.TestCase):
    """Cases that end the program; each has its own run."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quorvane-shell-")
        self.log = Log(os.path.join(self.folder, "app.log"))
        self.driver = Driver()

    def tearDown(self):
        self.driver.close()

    def start(self):
        self.driver.start(self.log.path)
        self.log.wait_for("run event: Ready")

    def test_close_can_be_prevented_and_exit_requests_follow_the_handler(self):
        self.start()
        self.driver.call("set_switches", {"prevent_close": True, "prevent_exit": True})
        self.assertEqual(self.driver.call("close_window"), ("ok", True))
        self.log.wait_for("run event: CloseRequested label=main code=none prevented=true")
        self.assertTrue(self.driver.call("window_info")[1]["visible"])

        # Not kept: the window goes, the last window raises an exit request without a code,
        # which the handler holds back: the program keeps running.
        self.driver.call("set_switches", {"prevent_close": False, "prevent_exit": True})
        self.driver.fire("close_window", {})
        self.log.wait_for("run event: ExitRequested label= code=none prevented=true")
        self.assertNotIn("run event: Exit label", self.log.text())

    def test_request_exit_with_a_code_ends_the_process_with_it(self):
        self.start()
        self.driver.fire("request_exit", {"code": 3})
        self.log.wait_for("run event: Exit label= code=3")
        self.assertIn("run event: ExitRequested label= code=3 prevented=false", self.log.text())

    def test_local_storage_survives_a_restart(self):
        self.start()
        self.driver.run("""localStorage.setItem('quorvane.updateDismissed', '9.9.9');
                           arguments[arguments.length - 1](true);""")
        self.driver.fire("request_exit", {"code": 0})
        self.log.wait_for("run event: Exit label= code=0")
        self.driver.stop()
        self.start()
        value = self.driver.run("arguments[arguments.length - 1](localStorage.getItem('quorvane.updateDismissed'));")
        self.assertEqual(value, "9.9.9")


if __name__ == "__main__":
    APP = sys.argv.pop(1)
    unittest.main(verbosity=2)
