#!/usr/bin/env bash
# `make run` as a new user meets it on a machine without CUPS: the private demo CUPS starts, a
# demo job lands in its queue's file, a second `make run` meanwhile says one is running and
# leaves the first alone, Ctrl+C ends everything with 0; the next run keeps the demo home (the
# settings changed in between, the service's new port), and a crash of the client makes it fail.
set -euo pipefail
source_dir=$1 build=$2
# A 0700 folder, as root's home is: run as root, the demo cupsd runs its filters as lp, which
# cannot reach into it, and the demo still prints.
run=$(mktemp -d /tmp/quorvane-run-dev-XXXXXX)
[ "$(stat -c %a "$run")" = 700 ]
cups_place() { readlink -f "$run/run/cups" 2>/dev/null || true; }
trap 'place=$(cups_place); case $place in /tmp/quorvane-demo-cups-*) rm -rf "$place" ;; esac; rm -rf "$run"' EXIT
export QUORVANE_DEMO_CUPS=1 QUORVANE_RUN_DIR="$run/run" QUORVANE_RUN_ENV="$run/run/service.env"
unset DISPLAY WAYLAND_DISPLAY MAKEFLAGS MFLAGS MAKELEVEL
data="$run/run/home/.local/share/Quorvane"
log="$data/quorvane.log"

wait_for() { # seconds, command...
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || { echo "timed out: $*"; cat "$run"/out*.txt; return 1; }
    sleep 0.1
  done
}
fail() { echo "$*"; cat "$run"/out*.txt; exit 1; }
start() { # output file
  setsid bash "$source_dir/scripts/run-dev" "$build" >"$1" 2>&1 &
  pid=$!
}
connected() { # label, how many times
  local n
  n=$(grep -c "Auto-connect: $1: Verbunden" "$log" 2>/dev/null || true)
  [ "${n:-0}" -ge "$2" ]
}
nothing_left() {
  local place
  place=$(cups_place)
  for where in "$run/run" ${place:+"$place"}; do
    if pgrep -f "$where" >/dev/null; then echo "left running:"; pgrep -af "$where"; exit 1; fi
  done
}
print_demo_job() {
  local label="$run/run/cups/out/Etiketten_Drucker.prn"
  rm -f "$label"
  "$source_dir/scripts/demo-job" raw >/dev/null
  wait_for 60 test -s "$label"
  grep -q "FDQuorvane" "$label"
}

# First run: demo configuration written, a demo job printed.
start "$run/out1.txt"
wait_for 120 connected Demo 1
print_demo_job
port1=$(sed -n 's/^base=.*://p' "$run/run/service.env")

# A second `make run` while the first runs: it says so and fails, and the first still prints.
status=0
make -s -C "$source_dir" run BUILD="$build" >"$run/out2.txt" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the second make run succeeded"
grep -q "make run is already running (process $pid)" "$run/out2.txt" || fail "no word of the first"
print_demo_job

kill -INT -- -"$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "run-dev ended with $status"
nothing_left

# Between runs the user renamed the token; the next run keeps it and follows the new port.
sed -i 's/"label": "Demo"/"label": "Kasse"/' "$data/config.json"
start "$run/out3.txt"
wait_for 120 connected Kasse 1
grep -q '"label": "Kasse"' "$data/config.json" || fail "the demo config was written anew"
port3=$(sed -n 's/^base=.*://p' "$run/run/service.env")
grep -q "\"server_url\": \"http://127.0.0.1:$port3\"" "$data/config.json" ||
  fail "server_url does not follow the port ($port1 then $port3)"
print_demo_job

# The client crashes: run-dev names the signal and fails.
client=$(pgrep -P "$pid" -x quorvane)
kill -SEGV "$client"
status=0
wait "$pid" || status=$?
[ "$status" -eq 139 ] || fail "run-dev ended with $status after the client's crash"
grep -q "quorvane was killed by signal SIGSEGV" "$run/out3.txt" || fail "the crash was not named"
nothing_left
[ -z "${RUN_DEV_TEST_SHOW:-}" ] || cat "$run"/out*.txt
echo "1 passed, 0 failed"
