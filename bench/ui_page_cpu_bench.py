#!/usr/bin/env python3
"""CPU time that the window costs: the program with its window hidden and shown, against the same
program without a display (headless), side by side in each round, over the same window of time
(IDLE_SECONDS or --seconds, default 60 s), in several rounds (UI_BENCH_ROUNDS or --rounds,
default 5).

Each round starts the programs afresh, each in a throwaway profile of its own with one token
connected to the dev service, which holds every poll open as the real service does; the private
cupsd serves the printers. They are the program as users run it (not the automation build: no
WebDriver session is open during the window), all at once, in an order that turns by one each
round:
  headless   no display at all: the program alone, no web process (the baseline of the goals).
  hidden     started as from the menu, then closed to the tray (a tray host is there): the page
             stays loaded in a hidden window.
  autostart  started as the autostart entry starts it (--autostart): the window is never shown.
  shown      started as from the menu, left shown: the page idle on its status view.
Once every program polls and the hidden window is off the screen, the programs settle
(--settle, default 20 s: the web process's start-up work), then the window is measured.
The goals are hidden/headless <= 1.5 and shown/headless <= 3, on the medians of the rounds'
ratios; every ratio is taken within its round, so the programs saw the same load.

CPU time is the run time of every thread of the program and all its descendants (the WebKit web
and network processes, their bwrap sandboxes, the D-Bus proxy) from /proc/<pid>/task/*/schedstat,
in nanoseconds, summed over the threads alive at the end of the window (a thread that ends
within the window is not counted). utime + stime, which /proc counts in clock ticks (10 ms), are
shown beside it: an idle headless program costs only a tick or two in a window.

    tests/support/run-with-desktop.sh --services-on-demand python3 bench/ui_page_cpu_bench.py --program <quorvane>
        --devservice <quorvane-devservice> --cups-sandbox <quorvane-cups-sandbox>
        [--seconds S] [--rounds N] [--settle S]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "ui"))
from e2e_support import (DEADLINE, X11, CupsSandbox, DevService, Profile, Tray,  # noqa: E402
                         cpu_ticks, gdbus, process_state, process_tree, stop_process, wait_until)
from webdriver import die_with_parent  # noqa: E402

GOALS = {"hidden": 1.5, "shown": 3.0}
TICK = os.sysconf("SC_CLK_TCK")
VARIANTS = ("headless", "hidden", "autostart", "shown")
LABELS = {"headless": "headless (baseline)", "hidden": "hidden (closed to tray)",
          "autostart": "hidden from the start", "shown": "shown, page idle"}
# /proc/<pid>/comm cuts names at 15 characters.
NAMES = {"WebKitWebProces": "WebKitWebProcess", "WebKitNetworkPr": "WebKitNetworkProcess"}


def thread_run_ns(pid):
    """{tid: run time in ns} of the process's threads."""
    result = {}
    for task in pathlib.Path(f"/proc/{pid}/task").glob("*"):
        try:
            result[int(task.name)] = int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return result


def snapshot(pid):
    """{pid: (name, ticks, {tid: ns})} of the process and its descendants."""
    result = {}
    for p in process_tree(pid):
        ticks = cpu_ticks(p)
        if ticks is None:
            continue
        try:
            name = pathlib.Path(f"/proc/{p}/comm").read_text().strip()
        except OSError:
            name = "?"
        result[p] = (NAMES.get(name, name), ticks, thread_run_ns(p))
    return result


def spent(before, after, by_ticks=False):
    """Seconds of CPU per process name between two snapshots; a process or thread born in
    between counts from zero."""
    by_name = {}
    for pid, (name, ticks, threads) in after.items():
        start = before.get(pid, (name, 0, {}))
        if by_ticks:
            seconds = (ticks - start[1]) / TICK
        else:
            seconds = sum(ns - start[2].get(tid, 0) for tid, ns in threads.items()) / 1e9
        by_name[name] = by_name.get(name, 0) + seconds
    return by_name


def tray_items():
    out = gdbus("--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")
    return out.count("'")  // 2


class Run:
    """One program in its profile, its token in the configuration: connected at start."""

    def __init__(self, program, profile, cups, token, variant):
        self.profile = profile
        self.variant = variant
        profile.config_path.write_text(json.dumps({
            "server_url": json.loads(profile.config_path.read_text())["server_url"],
            "tokens": [{"id": "bench", "label": "Bench", "token": token, "enabled": True}],
            "auto_start": False, "minimize_to_tray": True}))
        env = profile.env(cups.env())
        if variant == "headless":
            for name in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
        args = ["--autostart"] if variant == "autostart" else []
        self.process = subprocess.Popen([program, *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        self.pid = self.process.pid

    def wait_started(self):
        # The start-up update check (3 s after the start) stays out of the window.
        wait_until(lambda: "Update-Check fehlgeschlagen" in self.profile.log_text(), timeout=DEADLINE,
                   message=f"the start-up update check ({self.variant})")

    def stop(self):
        tree = process_tree(self.pid)
        stop_process(self.process, timeout=DEADLINE)
        wait_until(lambda: all(process_state(p) in (None, "Z") for p in tree), timeout=DEADLINE,
                   message="the program and its WebKit processes to end")


def one_round(args, root, number, service, cups, x):
    order = VARIANTS[number % len(VARIANTS):] + VARIANTS[:number % len(VARIANTS)]
    runs = {}
    try:
        for v in order:
            profile = Profile(root / f"{number}-{v}")
            profile.write_config(server_url=service.base_url, auto_start=False, minimize_to_tray=True)
            runs[v] = Run(args.program, profile, cups, f"bench-{v}-0123456789abcdef", v)
        for run in runs.values():
            run.wait_started()
        wait_until(lambda: service.waiting_polls() >= len(VARIANTS), timeout=DEADLINE,
                   message="every poller polling")
        windowed = [v for v in VARIANTS if v != "headless"]
        wait_until(lambda: tray_items() >= len(windowed), timeout=DEADLINE, message="every tray item")
        windows = {v: wait_until(lambda v=v: x.main_window(runs[v].pid), timeout=DEADLINE,
                                 message=f"the {v} program's window") for v in windowed}
        wait_until(lambda: x.is_mapped(windows["hidden"]) and x.is_mapped(windows["shown"]),
                   timeout=DEADLINE, message="the shown windows on screen")
        x.request_close(windows["hidden"])
        wait_until(lambda: not x.is_mapped(windows["hidden"]), timeout=DEADLINE,
                   message="the closed window off the screen")
        if x.is_mapped(windows["autostart"]) or not x.is_mapped(windows["shown"]):
            raise RuntimeError("the autostart window should be hidden and the shown one on screen")
        time.sleep(args.settle)

        start_time = time.monotonic()
        before = {v: snapshot(r.pid) for v, r in runs.items()}
        time.sleep(args.seconds)  # the measured window itself: the programs just run
        after = {v: snapshot(r.pid) for v, r in runs.items()}
        wall = time.monotonic() - start_time
        polls = service.waiting_polls()
        if any(r.process.poll() is not None for r in runs.values()):
            raise RuntimeError("a program ended during the window")
    finally:
        for run in runs.values():
            run.stop()
    return ({v: spent(before[v], after[v]) for v in VARIANTS}, wall, polls,
            {v: spent(before[v], after[v], by_ticks=True) for v in VARIANTS})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--devservice", required=True)
    parser.add_argument("--cups-sandbox", required=True)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("IDLE_SECONDS", "60")))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("UI_BENCH_ROUNDS", "5")))
    parser.add_argument("--settle", type=float, default=20.0)
    args = parser.parse_args()
    if args.seconds <= 0 or args.rounds <= 0 or args.settle < 0:
        parser.error("--seconds and --rounds need positive numbers, --settle one not below 0")

    rounds = []
    with tempfile.TemporaryDirectory(prefix="quorvane-ui-bench-") as temp:
        cups = CupsSandbox(args.cups_sandbox)
        service = DevService(args.devservice, tokens=[f"bench-{v}-0123456789abcdef" for v in VARIANTS])
        tray = Tray()
        x = X11()
        try:
            for number in range(args.rounds):
                rounds.append(one_round(args, pathlib.Path(temp), number, service, cups, x))
                sys.stderr.write(f"round {number + 1} of {args.rounds} done\n")
        finally:
            tray.close()
            service.close()
            cups.close()

    totals = {v: [sum(r[0][v].values()) * 1000 for r in rounds] for v in VARIANTS}

    def ratio(a, b):
        return a / b if b > 0 else float("inf")

    def spread(values, unit=""):
        return "".join(f"{value:9.2f}{unit}" if unit == "x" else f"{value:9.0f}{unit}"
                       for value in (min(values), statistics.median(values), max(values)))

    walls = [r[1] for r in rounds]
    print(f"(p) CPU time of the program and its WebKit processes over {args.seconds:.0f} s idle"
          f" (wall {min(walls):.1f}-{max(walls):.1f} s), one token connected each;"
          f" {args.rounds} rounds, every variant side by side in each (polls held at the ends:"
          f" {', '.join(str(r[2]) for r in rounds)})")
    print(f"    {'':<26} {'min':>9} {'median':>9} {'max':>9}  (ms)")
    for v in VARIANTS:
        print(f"    {LABELS[v]:<26}{spread(totals[v])}")
        names = sorted({n for r in rounds for n in r[0][v]})
        medians = {n: statistics.median(r[0][v].get(n, 0) * 1000 for r in rounds) for n in names}
        parts = ", ".join(f"{n} {ms:.0f}" for n, ms in sorted(medians.items(), key=lambda i: -i[1]) if ms > 0)
        print(f"      by process, medians (ms): {parts or '-'}")
    print(f"    {'ratio to headless':<26} {'min':>9} {'median':>9} {'max':>9}")
    for v in VARIANTS[1:]:
        ratios = [ratio(totals[v][i], totals["headless"][i]) for i in range(args.rounds)]
        goal = GOALS.get(v)
        verdict = ""
        if goal is not None:
            met = statistics.median(ratios) <= goal
            verdict = f"   goal <= {goal} (median): {'met' if met else 'MISSED'}"
        print(f"    {v + '/headless':<26}{spread(ratios, 'x')}{verdict}")
    ticks = {v: [sum(r[3][v].values()) * 1000 for r in rounds] for v in VARIANTS}
    print("    the same in clock ticks (utime + stime, 10 ms each), medians:"
          f" {', '.join(f'{v} {statistics.median(ticks[v]):.0f} ms' for v in VARIANTS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
