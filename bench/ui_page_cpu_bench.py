#!/usr/bin/env python3
"""CPU time that the page costs while the window is hidden: the program (the automation build)
with its page polling the status every 2 s, against the same program with no page, measured at
the same time, side by side, over the same window (IDLE_SECONDS or --seconds, default 60 s).

Three programs run at once, each started the way the autostart entry starts it (--autostart:
the window is hidden at once), each in a throwaway profile of its own, each with one token
connected to the dev service, which holds every poll open as the real service does; the private
cupsd serves the printers.
  page   the page as it is, polling the status.
  blank  no page: the page is taken down in place (its own unload path runs: pagehide stops the
         status timer and ends the event subscriptions) and its document is emptied, so the web
         process keeps a blank document with nothing scheduled. A page that never loads cannot
         be had otherwise: the view serves the page for every path of its own origin and refuses
         every other one.
  bare   blank, plus a bare timer that calls get_status every 2 s and drops the answer: what
         the bridge round trips alone cost, without the page's rendering.
The goal is page/blank <= 1.5.

CPU time is utime + stime from /proc of the program and all its descendants (the WebKit web and
network processes, their bwrap sandboxes, the D-Bus proxy), summed over the processes alive at
the end of the window; /proc counts in clock ticks (10 ms), so each figure is good to a few
tens of ms. The bridge calls of each page are counted during the window: WebKit stretches the
timers of a hidden page (a 2000 ms interval fires about every 3 s once the page has been hidden
for a while).

    tests/ui/run-headless python3 bench/ui_page_cpu_bench.py --program <quorvane-automation>
        --devservice <quorvane-devservice> --cups-sandbox <quorvane-cups-sandbox> [--seconds S]
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "ui"))
from e2e_support import (DEADLINE, CupsSandbox, DevService, Profile, ProgramRun,  # noqa: E402
                         cpu_ticks, process_tree, wait_until)

GOAL = 1.5
TICK = os.sysconf("SC_CLK_TCK")
VARIANTS = ("page", "blank", "bare")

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


def start(program, profile, cups, token):
    run = ProgramRun(program, profile, env=cups.env(), args=["--autostart"])
    try:
        state = run.session.execute("return document.visibilityState")
        if state != "hidden":
            raise RuntimeError(f"the window should be hidden after an autostart launch; the page is {state}")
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
                runs[v] = start(args.program, profile, cups, tokens[v])
            wait_until(lambda: service.waiting_polls() >= len(VARIANTS), timeout=DEADLINE,
                       message="every poller polling")
            runs["blank"].session.execute(TAKE_PAGE_DOWN)
            runs["bare"].session.execute(TAKE_PAGE_DOWN)
            runs["bare"].session.execute(BARE_POLL)
            for run in runs.values():
                run.session.execute(COUNT_CALLS)

            start_time = time.monotonic()
            before = {v: snapshot(r.pid) for v, r in runs.items()}
            time.sleep(args.seconds)  # the measured window itself: the programs just run
            after = {v: snapshot(r.pid) for v, r in runs.items()}
            wall = time.monotonic() - start_time
            calls = {v: r.session.execute("return window.__benchCalls") for v, r in runs.items()}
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

    labels = {"blank": "no page (baseline)", "page": "page polling the status",
              "bare": "bridge calls, no page"}
    print(f"(p) CPU time over {args.seconds:.0f} s (wall {wall:.1f} s), window hidden, one token"
          f" connected per program (polls held at the end: {polls})")
    for v in ("blank", "page", "bare"):
        print(f"    {labels[v]:<26} {total[v] * 1000:7.0f} ms  ({100 * total[v] / wall:.2f} % of one core)"
              f"  {len(calls[v])} bridge calls{cadence(calls[v])}")
        print(f"      by process (ms): {parts(whole[v])}")
    print(f"    ratio page/no page         {ratio(total['page'], total['blank']):7.2f}"
          f"     (goal <= {GOAL}: {'met' if ratio(total['page'], total['blank']) <= GOAL else 'missed'})")
    print(f"    ratio bridge calls/no page {ratio(total['bare'], total['blank']):7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
