#!/usr/bin/env bash
# Runs a command on a private session bus and a private X display:
#   run-with-desktop.sh [--services-on-demand] [--private-tmp] [--] <program> [args...]
# HOME, the XDG folders and XDG_RUNTIME_DIR are fresh folders (WebKit, Mesa and dconf write
# there), removed afterwards.
# By default the bus starts no service on demand (session-bus.conf): a test sees exactly the
# services it started itself, and the "no notification daemon" case can be shown.
#   --services-on-demand  the bus starts the installed services when first called (dconf, the
#                         notification daemon), as a desktop session does: for the page's runs,
#                         which start none themselves.
#   --private-tmp         TMPDIR is a folder of the run as well.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bus_config=(--config-file="$here/session-bus.conf")
private_tmp=false
while [ $# -gt 0 ]; do
  case $1 in
    --services-on-demand) bus_config=() ;;
    --private-tmp) private_tmp=true ;;
    --) shift; break ;;
    -*) echo "run-with-desktop.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: run-with-desktop.sh [options] <program> [args...]" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-desktop.XXXXXX")
xvfb=
# WebKit's cache writers may still be finishing when the command ends: try for a while, and never
# fail a run that passed over a folder that could not be removed.
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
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
if $private_tmp; then
  mkdir -p "$scratch/tmp"
  export TMPDIR="$scratch/tmp"
fi
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The X server picks a free display number itself and writes it once it takes clients: runs in
# parallel never race for a number (a run that lost such a race used the winner's display, and
# lost it when the winner ended).
coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null; }
xvfb=$XVFB_PID
number=
read -r -t 60 number <&"${XVFB[0]}" || true
[ -n "$number" ] || { echo "run-with-desktop.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
dbus-run-session "${bus_config[@]}" -- "$@"
