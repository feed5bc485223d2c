#!/usr/bin/env bash
# Runs a test program on a private session bus and a private X display:
#   run-with-desktop.sh <program> [args...]
# The bus starts no service on demand (session-bus.conf); the test starts the tray host and the
# notification daemon it needs. HOME and XDG_RUNTIME_DIR are fresh folders, removed afterwards.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-desktop.XXXXXX")
# WebKit's cache writers may still be finishing when the command ends: try for a while, and never
# fail a run that passed over a folder that could not be removed.
cleanup() {
  for _ in $(seq 50); do
    rm -rf "$scratch" 2>/dev/null && return 0
    sleep 0.1
  done
  rm -rf "$scratch" || true
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 0700 "$scratch/runtime"

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" NO_AT_BRIDGE=1
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_DATA_HOME="$scratch/home/.local/share"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# xvfb-run -a probes display numbers upwards from its start; parallel test runs starting from
# the same number race for it, so each run starts somewhere else.
start=$((100 + RANDOM % 800))
dbus-run-session --config-file="$here/session-bus.conf" -- \
  xvfb-run -a -n "$start" -s "-screen 0 1280x800x24" "$@"
