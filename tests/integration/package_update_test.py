#!/usr/bin/env python3
"""The release road end to end: the installer that `make package` writes, installed as a user
installs it, and an update from one package to the next as the installed program makes it.

Two packages are built from this tree, the older with the manifest's version and the newer one
patch above it, in a build folder of their own that is kept between runs (so only what the
version and the test's keys touch is built again). Both trust an update key and a CA made for
this run. The program's fixed update endpoint is reached the way every test reaches HTTPS: the
proxy variables, here pointing at a loopback tunnel to a loopback HTTPS server that holds the
manifest written by scripts/publish-update. The older program is installed into a throwaway
prefix, started under WebKitWebDriver (the package build lets WebDriver drive it), and its
install_update command is called through the page's bridge.

    tests/support/run-with-desktop.sh --services-on-demand python3 package_update_test.py
        --source <tree> --check-manifest <quorvane-check-manifest> --build-folder <folder>
        --out <folder>
"""
import argparse
import base64
import hashlib
import http.server
import itertools
import json
import os
import pathlib
import re
import select
import shutil
import socket
import socketserver
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "ui"))
from e2e_support import DEADLINE, Profile, ProgramRun, process_state, wait_until  # noqa: E402

OPTIONS = None
OUT = None
TEMP = None
KEYS = None
PKI = None
PACKAGES = {}
ENDPOINT = None

UPDATE_HOST = "www.marlesk.de"
MANIFEST_PATH = "/downloads/quorvane/update.json"
OLD, NEW = "1.0.2", "1.0.3"
ARGS = ["--automation", "zwei Worte"]
CONFIG = {
    "server_url": "http://127.0.0.1:9",
    "tokens": [{"id": "00000000-0000-4000-8000-000000000001", "label": "Kasse",
                "token": "tenant-update:kasse-0123456789", "enabled": False}],
    "auto_start": False,
    "minimize_to_tray": True,
}


def run(argv, **kwargs):
    result = subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({result.returncode}):\n{result.stdout}")
    return result.stdout


def make_pki(folder: pathlib.Path):
    """A CA and a certificate for the update host, signed by it."""
    folder.mkdir(parents=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", folder / "ca.key", "-out", folder / "ca.pem",
         "-days", "2", "-sha256", "-subj", "/CN=Quorvane Update Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    (folder / "server.ext").write_text(f"subjectAltName=DNS:{UPDATE_HOST}\nbasicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-new", *ec, "-keyout", folder / "server.key", "-out", folder / "server.csr",
         "-subj", f"/CN={UPDATE_HOST}"])
    run(["openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", folder / "ca.pem", "-CAkey",
         folder / "ca.key", "-set_serial", "2", "-days", "2", "-sha256", "-extfile", folder / "server.ext",
         "-out", folder / "server.pem"])
    return folder


def make_keys(folder: pathlib.Path):
    run(["minisign", "-G", "-f", "-W", "-p", folder / "update.pub", "-s", folder / "update.key"])
    return folder / "update.pub", folder / "update.key"


def build_package(version: str) -> pathlib.Path:
    """The package of `version` from this tree, copied out of the shared build folder."""
    build = pathlib.Path(OPTIONS.build_folder)
    pubkey = base64.b64encode(KEYS[0].read_bytes()).decode()
    # Unoptimised: it compiles faster, and the program behaves the same.
    run(["cmake", "-S", OPTIONS.source, "-B", build, f"-DQUORVANE_VERSION={version}",
         f"-DQUORVANE_UPDATE_PUBKEY={pubkey}", f"-DQUORVANE_UPDATE_TRUST={PKI / 'ca.pem'}",
         "-DQUORVANE_AUTOMATION=ON", "-DQUORVANE_WERROR=OFF", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG", "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG"])
    jobs = os.environ.get("JOBS") or str(max(2, (os.cpu_count() or 4) // 2))
    log = run(["cmake", "--build", build, "-j", jobs, "--target", "quorvane-package"])
    (OUT / f"build-{version}.log").write_text(log)
    built = build / f"quorvane-{version}-linux-x86_64.run"
    package = TEMP / built.name
    shutil.copyfile(built, package)
    os.chmod(package, 0o755)
    return package


class HttpsEndpoint:
    """The maker's web server on loopback: fixed replies by path, behind a tunnel that takes the
    program's CONNECT requests for any host to it."""

    def __init__(self, cert: pathlib.Path, key: pathlib.Path):
        self.replies = {}
        self.requests = []
        self.tunnelled = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                endpoint.requests.append(self.path)
                body = endpoint.replies.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.https.daemon_threads = True
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        https_port = self.https.server_address[1]

        class Tunnel(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                match = re.match(rb"CONNECT (\S+) HTTP/1\.[01]\r\n", head)
                if not match:
                    self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                endpoint.tunnelled.append(match.group(1).decode())
                with socket.create_connection(("127.0.0.1", https_port), timeout=DEADLINE) as upstream:
                    self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    pair = {self.request: upstream, upstream: self.request}
                    while True:
                        ready, _, _ = select.select(list(pair), [], [], DEADLINE)
                        if not ready:
                            return
                        for side in ready:
                            data = side.recv(65536)
                            if not data:
                                return
                            pair[side].sendall(data)

        self.tunnel = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Tunnel)
        self.tunnel.daemon_threads = True
        self.proxy = f"http://127.0.0.1:{self.tunnel.server_address[1]}"
        for server in (self.https, self.tunnel):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def url(self, path: str) -> str:
        return f"https://{UPDATE_HOST}{path}"

    def publish(self, package: pathlib.Path, version: str):
        """Signs and announces `package` with the maintainer's script, and serves both."""
        path = f"/downloads/quorvane/{package.name}"
        manifest = TEMP / f"update-{package.name}.json"
        run([pathlib.Path(OPTIONS.source) / "scripts" / "publish-update", "--checker", OPTIONS.check_manifest,
             "--package", package, "--version", version, "--url", self.url(path),
             "--secret-key", KEYS[1], "--notes", "Fehlerbehebungen", "--output", manifest])
        self.replies[path] = package.read_bytes()
        self.replies[MANIFEST_PATH] = manifest.read_bytes()

    def close(self):
        for server in (self.https, self.tunnel):
            server.shutdown()
            server.server_close()


def setUpModule():
    global OUT, TEMP, KEYS, PKI, ENDPOINT
    OUT = pathlib.Path(OPTIONS.out)
    OUT.mkdir(parents=True, exist_ok=True)
    # Named as /proc names the program files that run from it.
    TEMP = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="quorvane-package-test-")))
    PKI = make_pki(TEMP / "pki")
    KEYS = make_keys(TEMP)
    PACKAGES[OLD] = build_package(OLD)
    PACKAGES[NEW] = build_package(NEW)
    ENDPOINT = HttpsEndpoint(PKI / "server.pem", PKI / "server.key")


def tearDownModule():
    if ENDPOINT:
        ENDPOINT.close()
    if TEMP:
        for folder, _, _ in os.walk(TEMP):
            os.chmod(folder, 0o755)
        shutil.rmtree(TEMP, ignore_errors=True)


def snapshot(prefix: pathlib.Path) -> dict:
    """Every file below prefix: its mode and checksum."""
    found = {}
    for folder, _, files in os.walk(prefix):
        for name in files:
            path = pathlib.Path(folder) / name
            info = path.lstat()
            found[str(path.relative_to(prefix))] = (stat.S_IMODE(info.st_mode),
                                                    hashlib.sha256(path.read_bytes()).hexdigest())
    return found


def installer(package: pathlib.Path, *args, env=None):
    return subprocess.run([str(package), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env, timeout=DEADLINE)


def programs_at(program: pathlib.Path) -> list[int]:
    """The processes that run the program file at `program`, the current one."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == str(program) and process_state(int(entry)) != "Z":
                    found.append(int(entry))
            except OSError:
                continue
    return found


def command_line(pid: int) -> list[str]:
    return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]


class InstallerTest(unittest.TestCase):
    def test_installs_what_make_install_installs_and_removes_it_again(self):
        # A blank and the characters the menu entry's Exec escapes.
        prefix = TEMP / "install" / 'Pre fix "$x`%'
        build = pathlib.Path(OPTIONS.build_folder)
        run(["cmake", "--install", build, "--prefix", prefix, "--strip"])
        by_make = snapshot(prefix)
        run(["cmake", f"-DPREFIX={prefix}", "-P", pathlib.Path(OPTIONS.source) / "cmake" / "Uninstall.cmake"])
        self.assertEqual(snapshot(prefix), {})

        result = installer(PACKAGES[NEW], "--prefix", prefix)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(snapshot(prefix), by_make)
        self.assertIn("bin/quorvane-desktop", by_make)

        result = installer(PACKAGES[NEW], "--uninstall", "--prefix", prefix)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(snapshot(prefix), {})

    def test_uninstall_removes_the_autostart_entry_of_its_own_program_as_make_uninstall_does(self):
        prefix = TEMP / "autostart" / 'Pre fix "$x`%'
        config = TEMP / "autostart-config"
        entry = config / "autostart" / "Quorvane.desktop"
        env = dict(os.environ, XDG_CONFIG_HOME=str(config))
        # The program's quoted form: the Exec escapes, then the file's (each backslash twice).
        quoted = str(prefix / "bin" / "quorvane").replace("\\", "\\" * 4)
        for c in '"`$':
            quoted = quoted.replace(c, "\\\\" + c)
        quoted = quoted.replace("%", "%%")
        entries = [
            ("naming this program", f'Exec="{quoted}" --autostart', False),
            ("naming another program", "Exec=/opt/other/bin/quorvane --autostart", True),
        ]
        uninstallers = [
            ("make uninstall", ["cmake", f"-DPREFIX={prefix}", "-P",
                                pathlib.Path(OPTIONS.source) / "cmake" / "Uninstall.cmake"]),
            ("the package", [PACKAGES[OLD], "--uninstall", "--prefix", prefix]),
        ]
        for (what, exec_line, stays), (by, uninstall) in itertools.product(entries, uninstallers):
            with self.subTest(f"an entry {what}, removed by {by}"):
                self.assertEqual(installer(PACKAGES[OLD], "--prefix", prefix).returncode, 0)
                entry.parent.mkdir(parents=True, exist_ok=True)
                entry.write_text(f"[Desktop Entry]\nType=Application\nName=Quorvane\n{exec_line}\n"
                                 "X-GNOME-Autostart-enabled=true\nTerminal=false\n")
                run(uninstall, env=env)
                self.assertEqual(entry.exists(), stays)
                self.assertEqual(snapshot(prefix), {})

    def test_installs_under_the_users_local_folder_by_default(self):
        home = TEMP / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home))
        self.assertEqual(installer(PACKAGES[OLD], env=env).returncode, 0)
        self.assertIn("bin/quorvane", snapshot(home / ".local"))
        self.assertEqual(installer(PACKAGES[OLD], "--uninstall", env=env).returncode, 0)
        self.assertEqual(snapshot(home / ".local"), {})

    def test_a_damaged_package_changes_nothing(self):
        prefix = TEMP / "damaged"
        self.assertEqual(installer(PACKAGES[OLD], "--prefix", prefix).returncode, 0)
        before = snapshot(prefix)
        damaged = TEMP / "damaged.run"
        data = PACKAGES[NEW].read_bytes()
        damaged.write_bytes(data[: len(data) // 2])
        os.chmod(damaged, 0o755)
        result = installer(damaged, "--prefix", prefix)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("beschädigt", result.stdout)
        self.assertEqual(snapshot(prefix), before)


class UpdateTest(unittest.TestCase):
    """The older version installed and running, the newer one published; install_update."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(dir=TEMP, prefix=self._testMethodName[:20] + "-"))
        self.prefix = self.folder / "Quorvane Prefix"
        self.program = self.prefix / "bin" / "quorvane"
        # With a display the program users start hands its process over to this one.
        self.desktop = self.prefix / "bin" / "quorvane-desktop"
        self.profile = Profile(self.folder / "profile")
        self.profile.config_path.write_text(json.dumps(CONFIG, indent=2))
        result = installer(PACKAGES[OLD], "--prefix", self.prefix)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.installed = snapshot(self.prefix)
        self.runs = []

    def tearDown(self):
        for run_ in self.runs:
            run_.stop()
        for pid in programs_at(self.desktop):
            os.kill(pid, 15)
            wait_until(lambda: process_state(pid) in (None, "Z"), timeout=DEADLINE, message="the program to end")
        for name in ("quorvane.log", "quorvane-update.log"):
            if (self.profile.data_folder / name).exists():
                shutil.copyfile(self.profile.data_folder / name, OUT / f"{self._testMethodName}-{name}")

    def hand_over(self) -> int:
        """Starts the older program, calls install_update, and returns the process that runs from
        the prefix once the older one has ended (the program users start, which the installer
        starts, has handed it to the desktop half by then)."""
        run_ = ProgramRun(str(self.desktop), self.profile, env={"https_proxy": ENDPOINT.proxy,
                                                                "HTTPS_PROXY": ENDPOINT.proxy},
                          args=ARGS, log_folder=OUT, name=self._testMethodName)
        self.runs.append(run_)
        old = run_.pid
        # As the running version left them (it stores a plain token protected when it starts).
        self.settings = self.saved_settings()
        # The command answers only when it fails: on success the program ends inside it.
        run_.session.execute("window.__QUORVANE__.invoke('install_update').then("
                             "() => {}, e => { window.__failed = String(e); }); return true;")
        wait_until(lambda: process_state(old) in (None, "Z") or
                   run_.session.execute("return window.__failed || null"),
                   timeout=DEADLINE, message="the older program to end")
        if process_state(old) not in (None, "Z"):
            self.fail(f"install_update failed: {run_.session.execute('return window.__failed')}")
        run_.pid = None
        started = wait_until(lambda: [p for p in programs_at(self.desktop) if p != old],
                             timeout=DEADLINE, message="a program started from the prefix")
        self.assertEqual(len(started), 1)
        return started[0]

    def saved_settings(self) -> tuple:
        """config.json and the key its tokens are protected with."""
        return self.profile.config_path.read_bytes(), snapshot(self.profile.dirs["config"] / "quorvane")

    def update_log(self) -> str:
        return (self.profile.data_folder / "quorvane-update.log").read_text("utf-8")

    def assert_nothing_left_over(self):
        # The installer removes itself on its way out, after the start.
        runtime = self.profile.dirs["run"] / "quorvane"
        wait_until(lambda: not list(runtime.glob("quorvane-update-*")), timeout=DEADLINE,
                   message="the installer to remove itself")
        self.assertEqual(sorted(snapshot(self.prefix)), sorted(self.installed))

    def test_the_newer_version_replaces_the_running_one(self):
        reference = self.folder / "reference"
        self.assertEqual(installer(PACKAGES[NEW], "--prefix", reference).returncode, 0)
        newer = snapshot(reference)
        ENDPOINT.publish(PACKAGES[NEW], NEW)

        pid = self.hand_over()
        self.assertEqual(command_line(pid), [str(self.program), *ARGS])
        # The newer program asks the endpoint too, and finds nothing newer than itself.
        wait_until(lambda: "Update-Check: bereits aktuell" in self.profile.log_text(), timeout=DEADLINE,
                   message="the newer version's update check")
        self.assertNotIn("Update verfuegbar", self.profile.log_text())
        self.assertIn(f"Quorvane {NEW} ist unter {self.prefix} installiert", self.update_log())

        now = snapshot(self.prefix)
        entry = "share/applications/quorvane.desktop"
        self.assertEqual(now[entry], self.installed[entry])
        self.assertEqual({k: v for k, v in now.items() if k != entry},
                         {k: v for k, v in newer.items() if k != entry})
        self.assertNotEqual(now["bin/quorvane"], self.installed["bin/quorvane"])
        self.assertNotEqual(now["bin/quorvane-desktop"], self.installed["bin/quorvane-desktop"])
        self.assertEqual(self.saved_settings(), self.settings)
        self.assert_nothing_left_over()

    def test_a_failed_update_starts_the_older_version_again(self):
        damaged = TEMP / f"quorvane-{NEW}-damaged-linux-x86_64.run"
        data = PACKAGES[NEW].read_bytes()
        damaged.write_bytes(data[: len(data) - len(data) // 3])

        def block_an_icon_folder():
            # A file where the last icon's folder belongs: the program, the menu entry and three
            # icons are written by then, and that icon cannot be.
            icons = self.prefix / "share" / "icons" / "hicolor" / "512x512" / "apps"
            shutil.rmtree(icons)
            icons.write_text("kein Ordner")

        cases = [
            ("a package cut short", damaged, None),
            ("a folder that cannot be made", PACKAGES[NEW], block_an_icon_folder),
        ]
        for name, package, prepare in cases:
            with self.subTest(name):
                ENDPOINT.publish(package, NEW)
                if prepare:
                    prepare()
                self.installed = snapshot(self.prefix)
                pid = self.hand_over()
                try:
                    self.assertEqual(command_line(pid), [str(self.program), *ARGS])
                    # The older version again: it finds the update once more.
                    wait_until(lambda: f"Update verfuegbar: {NEW}" in self.profile.log_text(),
                               timeout=DEADLINE, message="the older version's update check")
                    self.assertIn(f"Das Update auf {NEW} ist fehlgeschlagen", self.update_log())
                    self.assertEqual(snapshot(self.prefix), self.installed)
                    self.assertEqual(self.saved_settings(), self.settings)
                    self.assert_nothing_left_over()
                finally:
                    os.kill(pid, 15)
                    wait_until(lambda: process_state(pid) in (None, "Z"), timeout=DEADLINE,
                               message="the older program to end")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--check-manifest", required=True)
    parser.add_argument("--build-folder", required=True)
    parser.add_argument("--out", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
