#!/usr/bin/env bash
# Runs one command under a private session bus and X server, with throwaway HOME and XDG
# folders, as the window tests need: WebKit, Mesa and dconf write below HOME.
set -euo pipefail
root=$(mktemp -d /tmp/quorvane-display-XXXXXX)
# WebKit's cache writers may still be finishing when the command ends: try for a while, and never
# fail a run that passed over a folder that could not be removed.
cleanup() {
  for _ in $(seq 50); do
    rm -rf "$root" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$root" || true
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/run" "$root/tmp"
chmod 700 "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" NO_AT_BRIDGE=1
export XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config"
export XDG_CACHE_HOME="$root/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# A random first display number keeps parallel test runs from racing for the same one.
status=0
dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x800x24" "$@" || status=$?
exit $status
