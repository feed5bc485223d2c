"""Real parts for the tests and the benchmark that drive the real program: the development cloud
service, the private cupsd (through quorvane-cups-sandbox), a throwaway user profile, and one run
of the program (the automation build) under WebKitWebDriver.

Every wait is for a condition with a deadline. Network traffic stays on loopback: the program
gets a dead loopback proxy for HTTPS, so its update check never leaves the machine, and every
request of ours bypasses proxies.
"""
from __future__ import annotations

import atexit
import ctypes
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import time
import urllib.request

from webdriver import Session, WebDriverError, WebKitDriver, die_with_parent, wait_until

DEAD_PROXY = "http://127.0.0.1:9"
LOOPBACK = "127.0.0.1,localhost,::1"
DEADLINE = 60.0

# Our own loopback requests never go through a proxy of the machine.
_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def read_line(stream, deadline: float) -> str:
    """One line from a child's pipe, waiting until `deadline` (monotonic) at most."""
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no complete line from the child in time (have {data!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError(f"the child closed its output (have {data!r})")
        data += chunk
    return data.decode("utf-8", "replace").rstrip("\n")


def stop_process(process: subprocess.Popen, timeout: float = 10.0):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class DevService:
    """quorvane-devservice on a free loopback port, with its admin API."""

    def __init__(self, binary: str, tokens=(), log_path=None, start_timeout: float = 20.0,
                 port: int = 0, hold_ms: int | None = None):
        args = [binary, "--port", str(port)]
        for token in tokens:
            args += ["--token", token]
        if hold_ms is not None:
            args += ["--hold-ms", str(hold_ms)]
        self._log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log,
                                        preexec_fn=die_with_parent)
        line = read_line(self.process.stdout, time.monotonic() + start_timeout)
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            stop_process(self.process)
            raise RuntimeError(f"unexpected first line of the dev service: {line!r}")
        self.port = int(match.group(1))
        self.base_url = f"http://127.0.0.1:{self.port}"

    def admin(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with _direct.open(req, timeout=10) as reply:
            return json.loads(reply.read() or b"null")

    def enqueue(self, token: str, job: dict) -> str:
        return self.admin("POST", "/admin/jobs", {"token": token, "job": job})["ids"][0]

    def job(self, job_id: str) -> dict:
        return self.admin("GET", f"/admin/jobs/{job_id}")

    def wait_for_status(self, job_id: str, timeout: float = DEADLINE) -> dict:
        """The first status report of the job."""
        return wait_until(lambda: (self.job(job_id).get("statuses") or [None])[0], timeout=timeout,
                          message=f"a status report of job {job_id}")

    def clients(self) -> list[dict]:
        return self.admin("GET", "/admin/clients")["clients"]

    def waiting_polls(self) -> int:
        return self.admin("GET", "/admin/state")["waitingPolls"]

    def close(self):
        stop_process(self.process)
        if self._log is not subprocess.DEVNULL:
            self._log.close()


class CupsSandbox:
    """The private cupsd of tests/support, kept by the quorvane-cups-sandbox helper until closed
    (or until this process ends: the helper stops at the end of its standard input)."""

    def __init__(self, tool: str, log_path=None, start_timeout: float = 30.0):
        self._log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._log)
        deadline = time.monotonic() + start_timeout
        facts = {}
        while True:
            line = read_line(self.process.stdout, deadline)
            if line == "READY":
                break
            if line.startswith("ERROR"):
                self.close()
                raise RuntimeError(f"the private cupsd did not start: {line}")
            key, _, value = line.partition("=")
            facts[key] = value
        self.server = facts["CUPS_SERVER"]
        self.server_root = facts["CUPS_SERVERROOT"]
        self.root = pathlib.Path(facts["ROOT"])
        self.queues = facts["QUEUES"].split(",")
        self.default = facts["DEFAULT"]
        self.cupsd_pid = int(facts["CUPSD_PID"])

    def env(self) -> dict[str, str]:
        return {"CUPS_SERVER": self.server, "CUPS_SERVERROOT": self.server_root}

    def captured(self, queue: str) -> list[tuple[str, bytes]]:
        """(title, bytes) of every job whose bytes reached the queue's filter, in job order."""
        folder = self.root / "jobs" / queue
        jobs = []
        for prn in sorted(folder.glob("*.prn"), key=lambda p: int(p.stem)):
            name = prn.with_suffix(".name")
            jobs.append((name.read_text("utf-8", "replace") if name.exists() else "", prn.read_bytes()))
        return jobs

    def close(self):
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            stop_process(self.process)
        if self._log is not subprocess.DEVNULL:
            self._log.close()


class Profile:
    """A throwaway user: HOME, the XDG folders and a runtime folder of its own. The program keeps
    config.json, its log and the web view's storage in data/Quorvane."""

    def __init__(self, folder: pathlib.Path):
        self.folder = pathlib.Path(folder)
        self.dirs = {name: self.folder / name for name in ("home", "data", "config", "cache", "run")}
        for path in self.dirs.values():
            path.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dirs["run"], 0o700)
        self.data_folder = self.dirs["data"] / "Quorvane"
        self.data_folder.mkdir(exist_ok=True)

    @property
    def config_path(self) -> pathlib.Path:
        return self.data_folder / "config.json"

    @property
    def log_path(self) -> pathlib.Path:
        return self.data_folder / "quorvane.log"

    def write_config(self, server_url: str, auto_start: bool = False, minimize_to_tray: bool = True):
        self.config_path.write_text(json.dumps({"server_url": server_url, "tokens": [],
                                                "auto_start": auto_start,
                                                "minimize_to_tray": minimize_to_tray}))

    def config(self) -> dict:
        return json.loads(self.config_path.read_text("utf-8"))

    def log_text(self) -> str:
        try:
            return self.log_path.read_text("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def env(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        for name in ("PRINTER", "LPDEST", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env.update({
            "HOME": str(self.dirs["home"]),
            "XDG_DATA_HOME": str(self.dirs["data"]),
            "XDG_CONFIG_HOME": str(self.dirs["config"]),
            "XDG_CACHE_HOME": str(self.dirs["cache"]),
            "XDG_RUNTIME_DIR": str(self.dirs["run"]),
            "NO_AT_BRIDGE": "1",
            "https_proxy": DEAD_PROXY, "HTTPS_PROXY": DEAD_PROXY,
            "no_proxy": LOOPBACK, "NO_PROXY": LOOPBACK,
        })
        env.update(extra or {})
        return env


def _stat_fields(pid: int) -> list[str]:
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks and parentheses; the fields after it do not.
        return f.read().rsplit(")", 1)[1].split()


def process_state(pid: int) -> str | None:
    try:
        return _stat_fields(pid)[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(_stat_fields(int(entry))[1]) == pid:
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue
    return found


def process_tree(pid: int) -> list[int]:
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += children(p)
    return tree


def cpu_ticks(pid: int) -> int | None:
    """utime + stime of one process in clock ticks; None once it is gone."""
    try:
        fields = _stat_fields(pid)
        return int(fields[11]) + int(fields[12])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


# Programs still running when this process ends (a crashed test) are stopped on the way out.
_running: set["ProgramRun"] = set()


@atexit.register
def _stop_leftovers():
    for run in list(_running):
        try:
            run.stop(timeout=20)
        except Exception:  # noqa: BLE001 - the process is ending; nothing to report to
            pass


class ProgramRun:
    """One start of the program, launched by a WebKitWebDriver of its own so that it inherits the
    profile's environment. The session's browsing context is the program's main window."""

    def __init__(self, program: str, profile: Profile, env: dict[str, str] | None = None,
                 args=("--automation",), log_folder: pathlib.Path | None = None, name: str = "run"):
        self.program = os.path.realpath(program)
        self.profile = profile
        log = (log_folder / f"{name}-webdriver.log") if log_folder else None
        self.driver = WebKitDriver(log_path=log, env=profile.env(env))
        self.session = None
        self.pid = None
        _running.add(self)
        try:
            self.session = Session.start(self.driver.url, self.program, args=list(args))
            self.session._cmd("POST", "timeouts", {"script": int(DEADLINE * 1000)})
            self.pid = wait_until(self._find_program, timeout=DEADLINE, message="the program's process")
            self.session.wait_for_script("return !!window.__QUORVANE__ && !!document.querySelector('#root .app')",
                                         timeout=DEADLINE, message="the page to render")
        except BaseException:
            self.stop()
            raise

    def _find_program(self):
        for pid in children(self.driver.process.pid):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == self.program:
                    return pid
            except OSError:
                continue
        return None

    def invoke(self, name: str, args: dict | None = None):
        """A command through the page's bridge: ("ok", value) or ("error", text)."""
        return tuple(self.session.execute_async(
            """const done = arguments[arguments.length - 1];
               window.__QUORVANE__.invoke(arguments[0], arguments[1])
                 .then(v => done(['ok', v]), e => done(['error', String(e)]));""",
            name, args or {}))

    def deliver(self, handler: int, event: str, payload):
        """Hands `payload` to the page's listener `handler` the way the native side's event
        delivery does (the bridge script's __deliver)."""
        self.session.execute("window.__QUORVANE__.__deliver([arguments[0]], arguments[1], arguments[2]);",
                             handler, event, payload)

    def stop(self, timeout: float = DEADLINE):
        """Ends the program as a logout does (SIGTERM) and waits until it and its WebKit
        processes are gone (they still write below HOME for a moment), then stops the driver."""
        if self.pid is not None and process_state(self.pid) not in (None, "Z"):
            tree = process_tree(self.pid)
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            wait_until(lambda: all(process_state(p) in (None, "Z") for p in tree), timeout=timeout,
                       message="the program and its WebKit processes to end")
        self.pid = None
        self.session = None
        self.driver.close()
        _running.discard(self)

    def save_log(self, path: pathlib.Path):
        if self.profile.log_path.exists():
            shutil.copyfile(self.profile.log_path, path)


WINDOW_TITLE = "Quorvane - Cloud Print Client"


class X11:
    """The few Xlib calls a window manager's close button makes, through ctypes."""

    class _ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("l", ctypes.c_long * 5)]

    class _Attributes(ctypes.Structure):
        _fields_ = [*((n, ctypes.c_int) for n in ("x", "y", "width", "height", "border_width", "depth")),
                    ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                    *((n, ctypes.c_int) for n in ("class_", "bit_gravity", "win_gravity", "backing_store")),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                    ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                    ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                    ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                    ("screen", ctypes.c_void_p)]

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")

    def main_window(self, pid: int | None = None):
        """The top-level window titled as the program's main window (of the process `pid` where
        several programs share the display); it keeps its title while hidden."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.x.XDefaultRootWindow(self.display),
                                 ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                 ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.display, kids[i], ctypes.byref(name)) and name.value:
                if name.value.decode("utf-8", "replace") == WINDOW_TITLE and (
                        pid is None or self._pid_of(kids[i]) == pid):
                    found = kids[i]
                self.x.XFree(name)
        if kids:
            self.x.XFree(kids)
        return found

    def _pid_of(self, window) -> int | None:
        kind, size = ctypes.c_ulong(), ctypes.c_int()
        count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        atom = self.x.XInternAtom(self.display, b"_NET_WM_PID", 0)
        if self.x.XGetWindowProperty(self.display, window, atom, 0, 1, 0, 6,  # XA_CARDINAL
                                     ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                     ctypes.byref(left), ctypes.byref(data)) != 0 or not data:
            return None
        pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value == 1 else None
        self.x.XFree(data)
        return pid

    def is_mapped(self, window) -> bool:
        """Whether the window is on screen (viewable), as opposed to hidden or withdrawn."""
        attributes = self._Attributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attributes)):
            return False
        return attributes.map_state == 2  # IsViewable

    def request_close(self, window):
        buffer = (ctypes.c_long * 24)()
        message = self._ClientMessage.from_buffer(buffer)
        message.type = 33  # ClientMessage
        message.window = window
        message.message_type = self.x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.l[0] = self.x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        message.l[1] = 0  # CurrentTime
        self.x.XSendEvent(self.display, window, 0, 0, ctypes.byref(buffer))
        self.x.XFlush(self.display)


def gdbus(*args) -> str:
    return subprocess.run(["gdbus", "call", "--session", *args], check=True, capture_output=True,
                          text=True, timeout=30).stdout


class Tray:
    """The program's tray item as a tray host reaches it: the watcher's list, the item's menu,
    a click on a menu entry."""

    def __init__(self):
        self.watcher = subprocess.Popen(["status-notifier-watcher"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until(lambda: "true" in gdbus("--dest", "org.freedesktop.DBus", "--object-path",
                                           "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.NameHasOwner",
                                           "org.kde.StatusNotifierWatcher"),
                   timeout=DEADLINE, message="the tray host's watcher")
        # A panel says it shows the items; without one, a close iconifies instead of hiding.
        gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
              "--method", "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
              "org.kde.StatusNotifierHost-e2e")
        self.owner = None

    def wait_for_item(self):
        def listed():
            out = gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                        "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
            # A bus name (unique or well-known), possibly followed by the item's object path.
            names = re.findall(r"'([^'/]+)", out)
            return names[0] if names else None
        self.owner = wait_until(listed, timeout=DEADLINE, message="the program's tray item")
        layout = gdbus("--dest", self.owner, "--object-path", "/MenuBar", "--method",
                       "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "[]")
        match = re.search(r"\((\d+), \{[^}]*'label': <'Quorvane öffnen'>", layout)
        if not match:
            raise RuntimeError(f"no entry 'Quorvane öffnen' in the tray menu: {layout}")
        self.show_id = match.group(1)

    def click_show(self):
        gdbus("--dest", self.owner, "--object-path", "/MenuBar", "--method",
              "com.canonical.dbusmenu.Event", self.show_id, "clicked", "<int32 0>", "uint32 0")

    def close(self):
        stop_process(self.watcher)


__all__ = ["DEADLINE", "CupsSandbox", "DevService", "Profile", "ProgramRun", "Tray", "WebDriverError", "X11",
           "cpu_ticks", "process_state", "process_tree", "read_line", "stop_process", "wait_until"]
