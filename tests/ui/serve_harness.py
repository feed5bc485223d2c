#!/usr/bin/env python3
"""Serves the page's files from ui/ on loopback, with the harness stub loaded ahead of the page's
script, so the page can run in a browser without the native shell.

    python3 tests/ui/serve_harness.py [--port N]    # prints "http://127.0.0.1:<port>/"

The page is served as written except for one extra classic script tag; the stub stands in for
window.__QUORVANE__.
"""
import argparse
import http.server
import pathlib
import threading

HERE = pathlib.Path(__file__).resolve().parent
UI = HERE.parent.parent / "ui"
STUB_TAG = '<script src="/harness/stub.js"></script>\n    '
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}


def page_with_stub() -> bytes:
    html = (UI / "index.html").read_text(encoding="utf-8")
    marker = '<script type="module"'
    if marker not in html:
        raise RuntimeError("index.html has no module script to put the stub ahead of")
    return html.replace(marker, STUB_TAG + marker, 1).encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (http.server's naming)
        path = self.path.split("?", 1)[0]
        if path in ("/", "/index.html"):
            body, ctype = page_with_stub(), TYPES[".html"]
        elif path == "/harness/stub.js":
            body, ctype = (HERE / "harness" / "stub.js").read_bytes(), TYPES[".js"]
        else:
            name = path.lstrip("/")
            file = UI / name
            # Only the page's own flat files; nothing outside ui/.
            if "/" in name or not file.is_file():
                self.send_error(404)
                return
            body, ctype = file.read_bytes(), TYPES.get(file.suffix, "application/octet-stream")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HarnessServer:
    """The server on 127.0.0.1 with a port of the system's choosing, in a background thread."""

    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"http://127.0.0.1:{httpd.server_address[1]}/", flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
