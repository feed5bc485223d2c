"""A small W3C WebDriver client (standard library only) for driving a WebKitGTK program through
WebKitWebDriver: start the driver, open a session on our binary, find elements by CSS, click,
type, read texts, run scripts, take screenshots.

    with WebKitDriver() as driver:
        with Session.start(driver.url, binary="/abs/quorvane", browser_name="quorvane") as s:
            s.wait_for_css("#root .app")
            s.find(".tab[data-tab=printers]").click()

Every wait is for a condition with a deadline; nothing sleeps for a fixed time before asserting.
"""
from __future__ import annotations

import base64
import ctypes
import json
import os
import pathlib
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The W3C identifier under which an element reference travels.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

# What of the page sticks out of the viewport sideways (elements) or scrolls sideways (frame
# parts); [] when the page fits its window.
OVERFLOWING_SCRIPT = """
const w = window.innerWidth, bad = [];
for (const el of document.querySelectorAll('.app *')) {
  const r = el.getBoundingClientRect();
  if (r.width && (r.right > w + 0.5 || r.left < -0.5)) bad.push(el.className || el.tagName);
}
for (const sel of ['.app-header', '.update-banner', '.tabs', '.app-content', '.app-footer']) {
  const el = document.querySelector(sel);
  if (el && el.scrollWidth > el.clientWidth + 1) bad.push(sel + ' scrolls sideways');
}
return bad;"""


class Keys:
    """Code points of the WebDriver key table."""
    TAB = "\ue004"
    ENTER = "\ue007"
    SHIFT = "\ue008"
    ESCAPE = "\ue00c"
    SPACE = "\ue00d"
    BACKSPACE = "\ue003"


class WebDriverError(Exception):
    def __init__(self, error: str, message: str, status: int | None = None):
        super().__init__(f"{error}: {message}")
        self.error = error
        self.message = message
        self.status = status


def die_with_parent():
    """For preexec_fn: the child gets SIGTERM when the process that started it ends, also when
    that one is killed, so nothing outlives a crashed test (Linux only)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, 15)


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _request(method: str, url: str, body=None, timeout: float = 60.0):
    data = None if body is None else json.dumps(body).encode("utf-8")
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read().decode("utf-8") or "null")
    except urllib.error.HTTPError as e:
        try:
            value = json.loads(e.read().decode("utf-8")).get("value", {})
        except (ValueError, AttributeError):
            value = {}
        raise WebDriverError(value.get("error", "http error"), value.get("message", str(e)), e.code) from None
    return payload.get("value") if isinstance(payload, dict) else payload


def wait_until(condition, timeout: float = 20.0, interval: float = 0.05, message: str = "condition"):
    """Polls `condition` until it returns a truthy value and returns that value; raises
    TimeoutError naming `message` when the deadline passes first."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except WebDriverError as e:
            last_error = e
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise TimeoutError(f"timed out waiting for {message}{detail}")
        time.sleep(interval)


class WebKitDriver:
    """The WebKitWebDriver process on a loopback port; stopped on exit."""

    def __init__(self, executable: str = "WebKitWebDriver", log_path: str | os.PathLike | None = None,
                 start_timeout: float = 30.0, env: dict[str, str] | None = None):
        """`env` is the environment of the driver and so of every program it starts (default:
        this process's)."""
        self.port = _free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self._log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen([executable, f"--port={self.port}", "--host=127.0.0.1"],
                                        stdout=self._log, stderr=subprocess.STDOUT, env=env,
                                        preexec_fn=die_with_parent)

        def ready():
            if self.process.poll() is not None:
                raise RuntimeError(f"{executable} exited with {self.process.returncode}")
            try:
                return _request("GET", f"{self.url}/status", timeout=2).get("ready", False)
            except (OSError, WebDriverError):
                return False
        wait_until(ready, timeout=start_timeout, message=f"{executable} to accept sessions")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._log is not subprocess.DEVNULL:
            self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Element:
    def __init__(self, session: "Session", element_id: str):
        self.session = session
        self.id = element_id

    def _path(self, suffix: str = "") -> str:
        return f"element/{self.id}{suffix}"

    def click(self):
        self.session._cmd("POST", self._path("/click"), {})

    def send_keys(self, text: str):
        self.session._cmd("POST", self._path("/value"), {"text": text})

    def clear(self):
        self.session._cmd("POST", self._path("/clear"), {})

    @property
    def text(self) -> str:
        return self.session._cmd("GET", self._path("/text"))

    def attribute(self, name: str):
        return self.session._cmd("GET", self._path(f"/attribute/{name}"))

    def prop(self, name: str):
        return self.session._cmd("GET", self._path(f"/property/{name}"))

    def css(self, name: str) -> str:
        return self.session._cmd("GET", self._path(f"/css/{name}"))

    @property
    def enabled(self) -> bool:
        return self.session._cmd("GET", self._path("/enabled"))

    def find(self, css: str) -> "Element":
        return self.session._element(self.session._cmd("POST", self._path("/element"),
                                                       {"using": "css selector", "value": css}))

    def find_all(self, css: str) -> list["Element"]:
        found = self.session._cmd("POST", self._path("/elements"), {"using": "css selector", "value": css})
        return [self.session._element(v) for v in found]

    def screenshot(self, path):
        png = self.session._cmd("GET", self._path("/screenshot"))
        pathlib.Path(path).write_bytes(base64.b64decode(png))


class Session:
    def __init__(self, base_url: str, session_id: str, capabilities: dict):
        self.base = base_url
        self.id = session_id
        self.capabilities = capabilities

    @classmethod
    def start(cls, driver_url: str, binary: str, args: list[str] | None = None,
              browser_name: str = "quorvane", timeout: float = 120.0) -> "Session":
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": browser_name,
            "webkitgtk:browserOptions": {"binary": binary,
                                         "args": ["--automation"] if args is None else args},
        }}}
        value = _request("POST", f"{driver_url}/session", caps, timeout=timeout)
        return cls(driver_url, value["sessionId"], value.get("capabilities", {}))

    def _cmd(self, method: str, path: str, body=None, timeout: float = 60.0):
        return _request(method, f"{self.base}/session/{self.id}/{path}", body, timeout=timeout)

    def _element(self, value) -> Element:
        return Element(self, value[ELEMENT_KEY])

    def close(self):
        try:
            _request("DELETE", f"{self.base}/session/{self.id}", timeout=30)
        except (OSError, WebDriverError):
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Navigation and window

    def get(self, url: str):
        self._cmd("POST", "url", {"url": url})

    @property
    def url(self) -> str:
        return self._cmd("GET", "url")

    def window_rect(self) -> dict:
        return self._cmd("GET", "window/rect")

    def set_window_rect(self, width: int, height: int) -> dict:
        return self._cmd("POST", "window/rect", {"width": width, "height": height})

    def set_viewport(self, width: int, height: int, timeout: float = 20.0):
        """Sizes the window so the page's viewport is width × height (a browser's toolbar, if any,
        comes on top). The page's own outer and inner sizes come from one snapshot, so a resize
        still under way cannot skew the toolbar's measure; a resize that did not land is redone."""
        deadline = time.monotonic() + timeout
        sizes = "return [window.innerWidth, window.innerHeight, window.outerWidth, window.outerHeight]"
        while True:
            iw, ih, ow, oh = self.execute(sizes)
            if [iw, ih] == [width, height]:
                return
            if time.monotonic() >= deadline:
                raise TimeoutError(f"timed out waiting for a {width}x{height} viewport (have {iw}x{ih})")
            self.set_window_rect(width + ow - iw, height + oh - ih)
            try:
                wait_until(lambda: self.execute(sizes)[:2] == [width, height],
                           timeout=min(2.0, max(0.1, deadline - time.monotonic())), message="the resize")
                return
            except TimeoutError:
                continue

    # Scripts

    @staticmethod
    def _args(args) -> list:
        return [{ELEMENT_KEY: a.id} if isinstance(a, Element) else a for a in args]

    def execute(self, script: str, *args):
        """Runs `script` as a function body; elements among `args` arrive as DOM elements."""
        return self._cmd("POST", "execute/sync", {"script": script, "args": self._args(args)})

    def execute_async(self, script: str, *args):
        """`script` receives the arguments and, last, the callback that ends it."""
        return self._cmd("POST", "execute/async", {"script": script, "args": self._args(args)})

    # Elements

    def find(self, css: str) -> Element:
        return self._element(self._cmd("POST", "element", {"using": "css selector", "value": css}))

    def find_all(self, css: str) -> list[Element]:
        found = self._cmd("POST", "elements", {"using": "css selector", "value": css})
        return [self._element(v) for v in found]

    def active(self) -> Element:
        return self._element(self._cmd("GET", "element/active"))

    def wait_for_css(self, css: str, timeout: float = 20.0) -> Element:
        return wait_until(lambda: (self.find_all(css) or [None])[0], timeout=timeout, message=f"element {css}")

    def wait_for_text(self, css: str, text: str, timeout: float = 20.0) -> Element:
        def match():
            for el in self.find_all(css):
                if text in el.text:
                    return el
            return None
        return wait_until(match, timeout=timeout, message=f"{css} showing {text!r}")

    def wait_for_script(self, script: str, *args, timeout: float = 20.0, message: str | None = None):
        return wait_until(lambda: self.execute(script, *args), timeout=timeout, message=message or script)

    # Input

    def press_keys(self, *keys: str):
        """Types into whatever has the focus, as real key presses (Tab moves the focus)."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._cmd("POST", "actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._cmd("DELETE", "actions")

    def press_chord(self, *keys: str):
        """Holds the keys down together, then lets them go (Shift+Tab)."""
        actions = [{"type": "keyDown", "value": k} for k in keys]
        actions += [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._cmd("POST", "actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._cmd("DELETE", "actions")

    # Screenshots

    def settle(self):
        """Returns after two animation frames, so what was rendered has been painted."""
        self.execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def screenshot(self, path):
        self.settle()
        png = self._cmd("GET", "screenshot")
        pathlib.Path(path).write_bytes(base64.b64decode(png))
