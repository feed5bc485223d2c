#!/usr/bin/env python3
"""Soak run of the desktop program's window: for many minutes the window is closed to the tray and
shown again while its page keeps the bridge busy, to catch memory faults of the program's process
(a reply freed twice, a value of one JavaScript engine handed to another, a page object touched
after its window went away). Not a test of CI: scripts/soak runs it under AddressSanitizer, with
WebKit's own allocator switched off so that the sanitizer sees WebKit's frees, or under valgrind.

One subject per run (each on a private display and bus, tests/support/run-with-desktop.sh):
  program  the real program (automation build), one token connected to the dev service: closed
           with WM_DELETE_WINDOW as a window manager sends it, shown again through its tray menu
           ("Quorvane öffnen") as a tray host clicks it; the page's own 2 s status timer runs, and
           four loops in the page keep program commands in flight all the time (answers from
           worker tasks and from the main thread), listening and unlistening events in between.
  shell    the shell's test program: hidden and shown by command, the same load, plus events
           emitted from worker threads while the window is hidden and shown.
Hidden spells are mostly long (up to 45 s), some short, so that hiding meets every phase of the
page's timers and WebKit's hidden-page handling.

The run ends after --minutes, or at the first fault: the program's process gone, a sanitizer
report, a valgrind error. It prints the bridge calls answered, the hide/show cycles, the minutes
and the faults, and exits 1 on a fault.

    tests/support/run-with-desktop.sh --services-on-demand python3 bench/window_soak.py --subject program|shell --program <binary>
        [--devservice D [--cups-sandbox C]] [--minutes M] [--wrapper W] [--reports DIR]
"""
import argparse
import os
import pathlib
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "ui"))
import e2e_support  # noqa: E402
from e2e_support import (CupsSandbox, DevService, Profile, ProgramRun, Tray, X11,  # noqa: E402
                         children, process_state, wait_until)

# Four loops, each with one call in flight at any time and no timer between calls, so that a
# hidden page keeps the pace; every answer counts, a failure too (an error text is an answer).
# Listening and unlistening go through the shell's own commands.
LOAD = """
const mix = arguments[0];
const b = window.__QUORVANE__;
const soak = window.__soak = {answered: 0, failed: 0, events: 0, running: true, errors: []};
async function loop(i) {
  let n = i;
  while (soak.running) {
    const [name, args] = mix[n++ % mix.length];
    try {
      if (name === 'listen') {
        const off = await b.listen('update-available', () => { soak.events++; });
        await off();
      } else {
        await b.invoke(name, args);
      }
      soak.answered++;
    } catch (e) {
      soak.failed++;
      if (soak.errors.length < 5) soak.errors.push(String(e));
    }
  }
}
for (let i = 0; i < 4; i++) loop(i);
b.listen('soak', () => { soak.events++; });
"""

PROGRAM_MIX = [["get_status", {}], ["get_config", {}], ["get_app_version", {}],
               ["get_status", {}], ["get_autostart_enabled", {}], ["listen", {}],
               ["get_status", {}], ["get_printers", {}], ["no_such_command", {}]]
SHELL_MIX = [["get_status", {}], ["get_app_version", {}], ["emit", {"event": "soak", "payload": {"n": 1}}],
             ["listen", {}], ["answer_twice", {}], ["window_info", {}], ["main_thread_answer", {}]]


class SoakRun(ProgramRun):
    """A ProgramRun whose binary may be a wrapper (valgrind): the program is the descendant of the
    driver that runs the target binary."""

    def __init__(self, target, binary, profile, args, env, log_folder):
        self.target = os.path.realpath(target)
        super().__init__(binary, profile, env=env, args=args, log_folder=log_folder, name="soak")

    def _find_program(self):
        todo = list(children(self.driver.process.pid))
        while todo:
            pid = todo.pop()
            try:
                exe = os.path.realpath(f"/proc/{pid}/exe")
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if exe == self.target or os.fsencode(self.target) in argv[:12]:
                return pid
            todo += children(pid)
        return None


# What a checker writes when it found a fault (valgrind's log also holds its banner and summary).
FAULT = re.compile(r"ERROR: AddressSanitizer|runtime error:|== (Invalid (read|write|free)|Mismatched free"
                   r"|Process terminating)")


def faulty(text: str) -> bool:
    # valgrind reads glibc's loader resolving library paths (dl-load.c) as invalid reads: noise.
    return any(FAULT.search(block) and "(dl-load.c:" not in block
               for block in re.split(r"==\d+== \n", text))


def reports_in(folder: pathlib.Path) -> list[pathlib.Path]:
    return sorted(p for p in folder.glob("*") if p.is_file() and p.name.startswith(("asan", "ubsan", "valgrind"))
                  and faulty(p.read_text("utf-8", "replace")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subject", choices=("program", "shell"), required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--devservice")
    parser.add_argument("--cups-sandbox")
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "30")))
    parser.add_argument("--wrapper", help="started in place of the program, with its path first")
    parser.add_argument("--reports", default=None, help="folder of sanitizer/valgrind reports")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if args.subject == "program" and not args.devservice:
        parser.error("--subject program needs --devservice")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    reports = pathlib.Path(args.reports or tempfile.mkdtemp(prefix="quorvane-soak-reports-"))
    reports.mkdir(parents=True, exist_ok=True)
    if args.wrapper:
        # A program under valgrind starts and answers many times slower.
        e2e_support.DEADLINE = 600.0
        begin = e2e_support.Session.start.__func__
        e2e_support.Session.start = classmethod(lambda cls, *a, **k: begin(cls, *a, **{**k, "timeout": 900.0}))

    with tempfile.TemporaryDirectory(prefix="quorvane-soak-") as temp:
        temp = pathlib.Path(temp)
        profile = Profile(temp / "profile")
        binary = args.program
        run_args = ["--automation"]
        if args.wrapper:
            binary = temp / "wrapped"
            binary.write_text(f"#!/bin/sh\nexec {args.wrapper} {os.path.realpath(args.program)} \"$@\"\n")
            binary.chmod(0o755)
        parts = []
        faults = []
        cycles = 0
        start = time.monotonic()
        soak = {"answered": 0, "failed": 0, "events": 0}
        try:
            env = {}
            if args.subject == "program":
                if args.cups_sandbox:
                    cups = CupsSandbox(args.cups_sandbox)
                    parts.append(cups.close)
                    env = cups.env()
                else:
                    # No printers: the program's CUPS requests end at a socket nobody serves.
                    env = {"CUPS_SERVER": str(temp / "no-cupsd.sock")}
                token = "soak-0123456789abcdef"
                service = DevService(args.devservice, tokens=[token])
                parts.append(service.close)
                profile.write_config(server_url=service.base_url, auto_start=False, minimize_to_tray=True)
                tray = Tray()
                parts.append(tray.close)
            else:
                run_args = [str(temp / "shell.log")]
            run = SoakRun(args.program, binary, profile, run_args, env, reports)
            parts.insert(0, run.stop)
            mix = PROGRAM_MIX
            if args.subject == "program":
                answer = run.invoke("add_token", {"label": "Soak", "token": token})
                if answer[0] != "ok":
                    raise RuntimeError(f"add_token failed: {answer[1]}")
                wait_until(lambda: service.waiting_polls() >= 1, timeout=e2e_support.DEADLINE, message="the poller polling")
                tray.wait_for_item()
                x = X11()
                window = wait_until(x.main_window, timeout=e2e_support.DEADLINE, message="the main window")

                def hide():
                    x.request_close(window)

                def show():
                    tray.click_show()
            else:
                mix = SHELL_MIX
                run.invoke("set_switches", {"prevent_close": True, "prevent_exit": True})

                def hide():
                    run.invoke("hide_window")

                def show():
                    run.invoke("show_window")
            run.session.execute(LOAD, mix)
            if args.subject == "shell":
                # Events from a worker thread keep coming, hidden or shown.
                run.session.execute("""setInterval(() => window.__QUORVANE__.invoke('emit',
                    {event: 'update-available', payload: {version: '0'}}).catch(() => {}), 50);""")

            end = start + args.minutes * 60
            visible = True
            next_switch = time.monotonic() + 2
            last_report = time.monotonic()
            while time.monotonic() < end:
                time.sleep(0.5)
                if process_state(run.pid) in (None, "Z"):
                    faults.append(f"the program's process ended after {(time.monotonic() - start) / 60:.1f} min")
                    break
                found = reports_in(reports)
                if found:
                    faults += [f"report {p}" for p in found]
                    break
                if time.monotonic() >= next_switch:
                    if visible:
                        hide()
                        # Mostly long hidden spells (the fault showed ~30 s after a close), some short.
                        spell = rng.choice([rng.uniform(25, 45), rng.uniform(25, 45), rng.uniform(0.2, 5)])
                    else:
                        show()
                        cycles += 1
                        spell = rng.uniform(0.5, 6)
                    visible = not visible
                    next_switch = time.monotonic() + spell
                if time.monotonic() - last_report >= 60:
                    last_report = time.monotonic()
                    soak = run.session.execute("return window.__soak")
                    print(f"  {(last_report - start) / 60:5.1f} min: {soak['answered']} answered, "
                          f"{soak['failed']} failed, {soak['events']} events, {cycles} cycles",
                          flush=True)
            if not faults:
                soak = run.session.execute("window.__soak.running = false; return window.__soak")
        except Exception as e:  # noqa: BLE001 - a fault of the program shows as a broken session
            faults.append(f"{type(e).__name__}: {e}")
        finally:
            minutes = (time.monotonic() - start) / 60
            for stop in parts:
                try:
                    stop()
                except Exception as e:  # noqa: BLE001
                    faults.append(f"stopping: {e}")
            time.sleep(1)
            faults += [f"report {p}" for p in reports_in(reports) if f"report {p}" not in faults]

    print(f"soak ({args.subject}{', ' + args.wrapper.split()[0] if args.wrapper else ''}, seed {seed}):"
          f" {soak['answered']} bridge calls answered ({soak['failed']} of them errors),"
          f" {soak['events']} events delivered, {cycles} close/show cycles, {minutes:.1f} min,"
          f" {len(faults)} faults")
    for f in faults:
        print(f"  fault: {f}")
    for p in reports_in(reports):
        text = p.read_text("utf-8", "replace")
        start_at = next((m.start() for m in FAULT.finditer(text)
                         if "(dl-load.c:" not in text[m.start():m.start() + 3000]), 0)
        print(text[max(0, start_at - 200):start_at + 6000])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
