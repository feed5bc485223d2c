#!/bin/sh
# Quorvane @VERSION@ for linux-@ARCH@: puts the program, its menu entry and its icons under a
# prefix as `make install` does, removes them again, or replaces a running copy for an update.
#
#   quorvane-@VERSION@-linux-@ARCH@.run [--prefix DIR]               (DIR: ~/.local by default)
#   quorvane-@VERSION@-linux-@ARCH@.run --uninstall [--prefix DIR]
#
# The update mode is how the program hands over once it has checked this package's signature:
#
#   ... --update --target EXE --pid PID --log-dir DIR -- ARG...
#
# EXE is the program users start, PREFIX/bin/quorvane of the prefix to update; PID the process
# that runs it (or its desktop half, quorvane-desktop, beside it); DIR the program's log folder,
# where this mode writes quorvane-update.log; ARG... the program's own arguments. Once PID has
# ended the files are replaced, then EXE is started with ARG..., detached: the new version, or
# the old one when the update could not be made.
#
# Every file is first written beside its place under a temporary name, and only once all of them
# are there are they renamed over the old ones, the programs last: a failed run leaves the old
# files as they were, and an interrupted one a runnable program in place.
#
# The payload below the script is a gzip'd tar of what the prefix receives; the menu entry comes
# as its template, since its Exec names the prefix.
set -u
umask 022

version='@VERSION@'
payload_size='@PAYLOAD_SIZE@'
payload_sha256='@PAYLOAD_SHA256@'
icon_sizes='@ICON_SIZES@'
self=$0
# The running copy finishes the jobs in hand before it ends; past this the update gives up.
wait_seconds=300
log_file=
work=
staging=

log() { # LEVEL TEXT: to the log file in the update mode, else to the terminal
  if [ -n "$log_file" ]; then
    printf '[%s] %s quorvane_installer - %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" "$2" \
      >>"$log_file" 2>/dev/null
  elif [ "$1" = INFO ]; then
    printf '%s\n' "$2"
  else
    printf 'quorvane installer: %s\n' "$2" >&2
  fi
}

usage() {
  printf 'usage: %s [--prefix DIR]             install Quorvane %s (DIR: ~/.local)\n' "$self" "$version"
  printf '       %s --uninstall [--prefix DIR] remove it again\n' "$self"
}

bad_usage() {
  usage >&2
  exit 2
}

cleanup() {
  if [ -n "$staging" ]; then unstage "$staging"; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
  work=
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What the prefix holds of this program, relative to it, in the order it is put in place: the
# programs last, the one users start (which hands over to the desktop half) at the very end.
installed_files() {
  printf '%s\n' share/applications/quorvane.desktop
  for size in $icon_sizes; do printf '%s\n' "share/icons/hicolor/$size/apps/quorvane.png"; done
  printf '%s\n' bin/quorvane-desktop bin/quorvane
}

absolute() { # the folder $1, made and named from the root
  mkdir -p -- "$1" && (CDPATH='' cd -- "$1" && pwd)
}

# Unpacks the payload into $work/root after checking its length and checksum.
unpack() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-install.XXXXXX") || {
    log ERROR "kein temporärer Ordner zum Entpacken"
    return 1
  }
  line=$(awk '/^__QUORVANE_PAYLOAD__$/ { print NR + 1; exit }' "$self")
  if [ -z "$line" ]; then
    log ERROR "$self: das Paket enthält keine Dateien"
    return 1
  fi
  tail -n "+$line" "$self" >"$work/payload.tar.gz" || {
    log ERROR "$self: das Paket ist nicht lesbar"
    return 1
  }
  size=$(wc -c <"$work/payload.tar.gz")
  sum=$(sha256sum "$work/payload.tar.gz" | cut -d ' ' -f 1)
  if [ "$size" -ne "$payload_size" ] || [ "$sum" != "$payload_sha256" ]; then
    log ERROR "$self: das Paket ist beschädigt ($size von $payload_size Bytes)"
    return 1
  fi
  mkdir "$work/root" && tar -xzf "$work/payload.tar.gz" -C "$work/root" --no-same-owner || {
    log ERROR "$self: das Paket lässt sich nicht entpacken"
    return 1
  }
}

# The Exec value for the program at $1, as cmake/InstallDesktopEntry.cmake writes it: "%" is
# doubled; a path with a blank or another reserved character is quoted, and inside the quotes
# the backslash, '"', '`' and '$' are escaped, the backslash once more for the key's value.
desktop_exec() {
  exec_value=$(printf '%s' "$1" | sed 's/%/%%/g'; printf x)
  exec_value=${exec_value%x}
  case $exec_value in
    *[!A-Za-z0-9/._+,=@%-]*)
      exec_value=$(printf '%s' "$exec_value" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g'
        printf x)
      exec_value="\"${exec_value%x}\""
      ;;
  esac
  printf '%s' "$exec_value"
}

write_desktop_entry() { # TEMPLATE PROGRAM
  exec_value=$(desktop_exec "$2"; printf x)
  exec_value=${exec_value%x}
  while IFS= read -r text || [ -n "$text" ]; do
    case $text in
      *@QUORVANE_DESKTOP_EXEC@*)
        text="${text%%@QUORVANE_DESKTOP_EXEC@*}$exec_value${text#*@QUORVANE_DESKTOP_EXEC@}"
        ;;
    esac
    printf '%s\n' "$text"
  done <"$1"
}

staged_name() { # FILE: the temporary name of FILE beside its place
  printf '%s/.%s.new-%s' "${1%/*}" "${1##*/}" "$$"
}

unstage() { # PREFIX
  for file in $(installed_files); do rm -f -- "$(staged_name "$1/$file")"; done
}

# Writes every file beside its place under PREFIX, then renames them over the old ones.
place_files() { # PREFIX ROOT
  staging=$1
  for file in $(installed_files); do
    dest=$1/$file
    staged=$(staged_name "$dest")
    case $file in
      bin/*) file_mode=755 ;;
      *) file_mode=644 ;;
    esac
    if ! mkdir -p -- "${dest%/*}"; then
      log ERROR "$dest: der Ordner lässt sich nicht anlegen"
      unstage "$1"
      return 1
    fi
    case $file in
      *.desktop) write_desktop_entry "$2/$file.in" "$1/bin/quorvane" >"$staged" ;;
      *) cp -- "$2/$file" "$staged" ;;
    esac && chmod "$file_mode" -- "$staged" && sync -- "$staged" || {
      log ERROR "$dest: die neue Datei lässt sich nicht schreiben"
      unstage "$1"
      return 1
    }
  done
  for file in $(installed_files); do
    dest=$1/$file
    if ! mv -f -- "$(staged_name "$dest")" "$dest"; then
      log ERROR "$dest: die neue Datei lässt sich nicht an ihren Platz bringen"
      unstage "$1"
      return 1
    fi
  done
  staging=
  sync
}

install_mode() { # PREFIX
  prefix=$(absolute "$1") || {
    log ERROR "$1: der Ordner lässt sich nicht anlegen"
    exit 1
  }
  unpack || exit 1
  place_files "$prefix" "$work/root" || exit 1
  log INFO "Quorvane $version ist unter $prefix installiert."
}

# As cmake/Uninstall.cmake does: the autostart entry goes too when it names the program of
# PREFIX, in either form the program writes (the path alone, or quoted with the Exec escapes and
# then the file's); an entry that names another program stays.
remove_autostart_entry() { # PREFIX
  entry=${XDG_CONFIG_HOME:-${HOME:-}/.config}/autostart/Quorvane.desktop
  [ -f "$entry" ] || return 0
  real=$(CDPATH='' cd -P -- "$1" 2>/dev/null && pwd) || real=$1
  for program in "$1/bin/quorvane" "$real/bin/quorvane"; do
    quoted=$(printf '%s' "$program" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g'
      printf x)
    quoted=${quoted%x}
    while IFS= read -r text || [ -n "$text" ]; do
      if [ "$text" = "Exec=\"$quoted\" --autostart" ] || [ "$text" = "Exec=$program --autostart" ]; then
        rm -f -- "$entry" || exit 1
        log INFO "Entfernt: $entry"
        return 0
      fi
    done <"$entry"
  done
}

uninstall_mode() { # PREFIX
  for file in $(installed_files); do
    if [ -e "$1/$file" ] || [ -L "$1/$file" ]; then
      rm -f -- "$1/$file" || exit 1
      log INFO "Entfernt: $1/$file"
    fi
  done
  remove_autostart_entry "$1"
}

# True while process $1 still runs the program at $2, or the desktop half beside it, which
# takes over the process of the program users start when there is a display.
still_running() {
  running=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  running=${running% (deleted)}
  [ "$running" = "$2" ] || [ "$running" = "$2-desktop" ]
}

# Starts the program with the arguments after it in a session of its own, and logs its process.
start_program() {
  started=$(setsid -f sh -c 'printf %s "$$"; exec "$0" "$@" </dev/null >/dev/null 2>&1' "$@")
  if [ -n "$started" ]; then
    log INFO "Gestartet: $1 (Prozess $started)"
  else
    log ERROR "$1 lässt sich nicht starten"
  fi
}

update_mode() { # --target EXE --pid PID --log-dir DIR -- ARG...
  program='' pid='' log_dir=''
  while [ $# -gt 0 ]; do
    case $1 in
      --target) [ $# -ge 2 ] || bad_usage; program=$2; shift 2 ;;
      --pid) [ $# -ge 2 ] || bad_usage; pid=$2; shift 2 ;;
      --log-dir) [ $# -ge 2 ] || bad_usage; log_dir=$2; shift 2 ;;
      --) shift; break ;;
      *) bad_usage ;;
    esac
  done
  [ -n "$program" ] && [ -n "$pid" ] && [ -n "$log_dir" ] || bad_usage
  if [ -d "$log_dir" ]; then log_file=$log_dir/quorvane-update.log; fi
  # Whatever happens, this copy of the installer was only for this update.
  trap 'cleanup; rm -f -- "$self"' EXIT

  case $pid in
    *[!0-9]*) bad_usage ;;
  esac
  log INFO "Update auf $version für $program: warte auf das Ende von Prozess $pid"
  waited=0
  while still_running "$pid" "$program"; do
    if [ "$waited" -ge $((wait_seconds * 10)) ]; then
      log ERROR "Prozess $pid läuft nach $wait_seconds s noch; das Update auf $version unterbleibt"
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done

  status=1
  case $program in
    /*/bin/quorvane)
      prefix=${program%/bin/quorvane}
      if unpack && place_files "$prefix" "$work/root"; then
        log INFO "Quorvane $version ist unter $prefix installiert"
        status=0
      else
        log ERROR "Das Update auf $version ist fehlgeschlagen; die bisherige Version bleibt"
      fi
      ;;
    *) log ERROR "$program liegt in keinem Installationsordner (PREFIX/bin/quorvane); kein Update" ;;
  esac
  cleanup
  if [ -x "$program" ]; then
    start_program "$program" "$@"
  else
    log ERROR "$program fehlt; nichts zu starten"
    status=1
  fi
  exit "$status"
}

prefix=${HOME:-}/.local
mode=install
case ${1:-} in
  --update) shift; update_mode "$@" ;;
  --uninstall) mode=uninstall; shift ;;
esac
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || bad_usage; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --help | -h) usage; exit 0 ;;
    *) bad_usage ;;
  esac
done
if [ "$mode" = uninstall ]; then
  uninstall_mode "$prefix"
else
  install_mode "$prefix"
fi
exit 0
__QUORVANE_PAYLOAD__
