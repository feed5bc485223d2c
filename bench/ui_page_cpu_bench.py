#!/usr/bin/env python3
"""CPU time that the window costs: the program (the automation build) with its page hidden and
shown, against the same program without a display (headless) and with no page, measured at the
same time, side by side, over the same window (IDLE_SECONDS or --seconds, default 60 s).

Five programs run at once, each in a throwaway profile of its own, each with one token connected
to the dev service, which holds every poll open as the real service does; the private cupsd
serves the printers. All but two are started the way the autostart entry starts them
(--autostart: the window is hidden at once):
  headless  no display at all: the program alone, no web process (the baseline of the goals).
  shown     started as from the menu: the window is shown, the page idle on its status view.
  page   the page as it is, hidden.
  blank  no page: the page is taken down in place (its own unload path runs: pagehide stops the
         status timer and ends the event subscriptions) and its document is emptied, so the web
         process keeps a blank document with nothing scheduled. A page that never loads cannot
         be had otherwise: the view serves the page for every path of its own origin and refuses
         every other one.
  bare   blank, plus a bare timer that calls get_status every 2 s and drops the answer: what
         the bridge round trips alone cost, without the page's rendering.
The goals are hidden page/headless <= 1.5 and shown/headless <= 3.

CPU time is utime + stime from /proc of the program and all its descendants (the WebKit web and
network processes, their bwrap sandboxes, the D-Bus proxy), summed over the processes alive at
the end of the window; /proc counts in clock ticks (10 ms), so each figure is good to a few
tens of ms. The bridge calls of each page are counted during the window: WebKit stretches the
timers of a hidden page (a 2000 ms interval fires about every 3 s once the page has been hidden
for a while).

    tests/support/run-with-desktop.sh --services-on-demand python3 bench/ui_page_cpu_bench.py --program <quorvane-automation>
        --devservice <quorvane-devservice> --cups-sandbox <quorvane-cups-sandbox> [--seconds S]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "ui"))
from e2e_support import (DEADLINE, CupsSandbox, DevService, Profile, ProgramRun,  # noqa: E402
                         cpu_ticks, process_tree, stop_process, wait_until)
from webdriver import die_with_parent  # noqa: E402

GOALS = {"page": 1.5, "shown": 3.0}
TICK = os.sysconf("SC_CLK_TCK")
VARIANTS = ("headless", "shown", "page", "blank", "bare")
WINDOWED = VARIANTS[1:]

# Records the time of each bridge call from now on; the bridge script looks up postMessage at
# each call, so this sees every call of the page.
COUNT_CALLS = """const ch = window.webkit.messageHandlers.quorvane;
                 const post = ch.postMessage.bind(ch);
                 window.__benchCalls = [];
                 ch.postMessage = (m) => { window.__benchCalls.push(performance.now()); return post(m); };"""
TAKE_PAGE_DOWN = """window.dispatchEvent(new PageTransitionEvent('pagehide', {persisted: false}));
                    document.documentElement.replaceChildren();"""
BARE_POLL = "setInterval(() => { window.__QUORVANE__.invoke('get_status', {}).catch(() => {}); }, 2000);"


def snapshot(pid):
    """{pid: (name, ticks)} of the process and its descendants."""
    result = {}
    for p in process_tree(pid):
        ticks = cpu_ticks(p)
        if ticks is None:
            continue
        try:
            name = pathlib.Path(f"/proc/{p}/comm").read_text().strip()
        except OSError:
            name = "?"
        result[p] = (name, ticks)
    return result


def spent(before, after):
    """Seconds of CPU per process name between two snapshots; a process born in between counts
    from zero."""
    by_name = {}
    for pid, (name, ticks) in after.items():
        start = before.get(pid, (name, 0))[1]
        by_name[name] = by_name.get(name, 0) + (ticks - start) / TICK
    return by_name


class HeadlessRun:
    """The program without a display, its token in the configuration, connected at start."""

    def __init__(self, program, profile, cups, token):
        self.profile = profile
        profile.config_path.write_text(json.dumps({
            "server_url": json.loads(profile.config_path.read_text())["server_url"],
            "tokens": [{"id": "bench", "label": "Bench", "token": token, "enabled": True}],
            "auto_start": False, "minimize_to_tray": True}))
        env = profile.env(cups.env())
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.pid = self.process.pid
        wait_until(lambda: "Update-Check fehlgeschlagen" in profile.log_text(), timeout=DEADLINE,
                   message="the start-up update check")

    def stop(self):
        stop_process(self.process)


def start(program, profile, cups, token, shown=False):
    run = ProgramRun(program, profile, env=cups.env(), args=[] if shown else ["--autostart"])
    try:
        state = run.session.execute("return document.visibilityState")
        if state != ("visible" if shown else "hidden"):
            raise RuntimeError(f"the window should be {'shown' if shown else 'hidden after an autostart launch'};"
                               f" the page is {state}")
        answer = run.invoke("add_token", {"label": "Bench", "token": token})
        if answer[0] != "ok":
            raise RuntimeError(f"add_token failed: {answer[1]}")
        # The start-up update check (3 s after the start) stays out of the window.
        wait_until(lambda: "Update-Check fehlgeschlagen" in profile.log_text(), timeout=DEADLINE,
                   message="the start-up update check")
    except BaseException:
        run.stop()
        raise
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--cups-sandbox", required=True)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("IDLE_SECONDS", "60")))
    args = parser.parse_args()
    if args.seconds <= 0:
        parser.error("--seconds needs a positive number")

    tokens = {v: f"bench-{v}-0123456789abcdef" for v in VARIANTS}
    runs = {}
    with tempfile.TemporaryDirectory(prefix="quorvane-ui-bench-") as temp:
        cups = CupsSandbox(args.cups_sandbox)
        service = DevService(args.devservice, tokens=list(tokens.values()))
        try:
            for v in VARIANTS:
                profile = Profile(pathlib.Path(temp) / v)
                profile.write_config(server_url=service.base_url, auto_start=False, minimize_to_tray=True)
                if v == "headless":
                    runs[v] = HeadlessRun(args.program, profile, cups, tokens[v])
                else:
                    runs[v] = start(args.program, profile, cups, tokens[v], shown=v == "shown")
            wait_until(lambda: service.waiting_polls() >= len(VARIANTS), timeout=DEADLINE,
                       message="every poller polling")
            runs["blank"].session.execute(TAKE_PAGE_DOWN)
            runs["bare"].session.execute(TAKE_PAGE_DOWN)
            runs["bare"].session.execute(BARE_POLL)
            for v in WINDOWED:
                runs[v].session.execute(COUNT_CALLS)

            start_time = time.monotonic()
            before = {v: snapshot(r.pid) for v, r in runs.items()}
            time.sleep(args.seconds)  # the measured window itself: the programs just run
            after = {v: snapshot(r.pid) for v, r in runs.items()}
            wall = time.monotonic() - start_time
            calls = {v: runs[v].session.execute("return window.__benchCalls") for v in WINDOWED}
            calls["headless"] = []
            polls = service.waiting_polls()
        finally:
            for run in runs.values():
                run.stop()
            service.close()
            cups.close()

    whole = {v: spent(before[v], after[v]) for v in VARIANTS}
    total = {v: sum(whole[v].values()) for v in VARIANTS}

    def ratio(a, b):
        return a / b if b > 0 else float("inf")

    def parts(cpu):
        return ", ".join(f"{name} {s * 1000:.0f}" for name, s in sorted(cpu.items(), key=lambda i: -i[1])
                         if s > 0)

    def cadence(times):
        if len(times) < 2:
            return ""
        return f", one per {(times[-1] - times[0]) / (len(times) - 1) / 1000:.1f} s"

    labels = {"headless": "headless (baseline)", "shown": "window shown, page idle",
              "page": "window hidden, page", "blank": "hidden, no page", "bare": "hidden, bridge calls only"}
    print(f"(p) CPU time over {args.seconds:.0f} s (wall {wall:.1f} s), one token connected per"
          f" program (polls held at the end: {polls})")
    for v in VARIANTS:
        print(f"    {labels[v]:<26} {total[v] * 1000:7.0f} ms  ({100 * total[v] / wall:.2f} % of one core)"
              f"  {len(calls[v])} bridge calls{cadence(calls[v])}")
        print(f"      by process (ms): {parts(whole[v])}")
    for v, goal in GOALS.items():
        r = ratio(total[v], total["headless"])
        print(f"    ratio {v + '/headless':<20} {r:7.2f}     (goal <= {goal}: {'met' if r <= goal else 'missed'})")
    print(f"    ratio page/no page         {ratio(total['page'], total['blank']):7.2f}")
    print(f"    ratio bridge calls/no page {ratio(total['bare'], total['blank']):7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
