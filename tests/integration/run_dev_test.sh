#!/usr/bin/env bash
# `make run` as a new user meets it on a machine without CUPS: the private demo CUPS starts, a
# demo job lands in its queue's file, and Ctrl+C ends everything with 0.
set -euo pipefail
source_dir=$1 build=$2
run=$(mktemp -d /tmp/quorvane-run-dev-XXXXXX)
# cupsd writes the queue files as lp: the folders above them must be open to it.
chmod 0755 "$run"
trap 'rm -rf "$run"' EXIT
export QUORVANE_DEMO_CUPS=1 QUORVANE_RUN_DIR="$run/run" QUORVANE_RUN_ENV="$run/run/service.env"
unset DISPLAY WAYLAND_DISPLAY
setsid bash "$source_dir/scripts/run-dev" "$build" >"$run/out.txt" 2>&1 &
pid=$!

wait_for() { # seconds, command...
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || { echo "timed out: $*"; cat "$run/out.txt"; return 1; }
    sleep 0.1
  done
}
wait_for 120 grep -qs "Auto-connect: Demo: Verbunden" "$run/run/home/.local/share/Quorvane/quorvane.log"
"$source_dir/scripts/demo-job" raw >/dev/null
label="$run/run/cups/out/Etiketten_Drucker.prn"
wait_for 60 test -s "$label"
grep -q "FDQuorvane" "$label"

kill -INT -- -"$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "run-dev ended with $status"; cat "$run/out.txt"; exit 1; }
if pgrep -f "$run/run" >/dev/null; then echo "left running:"; pgrep -af "$run/run"; exit 1; fi
echo "1 passed, 0 failed"
