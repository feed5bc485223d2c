#!/usr/bin/env bash
# The layers' include rules hold in the build: each probe includes a header of a layer above its
# own and must fail to compile for exactly that reason; the background's test programs load no
# desktop library, nor does the program users start.
set -u
build=$1
shift
status=0
for probe in layer_probe_core layer_probe_background; do
  out=$(cmake --build "$build" --target "$probe" 2>&1)
  if [ $? -eq 0 ]; then
    echo "FAIL: $probe compiled, so its layer sees a header of a layer above it"
    status=1
  elif ! grep -q 'shell/main_thread.hpp: No such file or directory' <<<"$out"; then
    echo "FAIL: $probe failed for another reason:"
    echo "$out" | tail -n 20
    status=1
  else
    echo "ok: $probe cannot include a header of the shell"
  fi
done
for program in "$@"; do
  desktop=$(ldd "$program" | grep -E 'lib(gtk|gdk|webkit2gtk|javascriptcoregtk)-' || true)
  if [ -n "$desktop" ]; then
    echo "FAIL: $(basename "$program") links desktop libraries:"
    echo "$desktop"
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: $# background programs link no desktop library"
exit $status
