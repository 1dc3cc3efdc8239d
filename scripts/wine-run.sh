#!/usr/bin/env bash
# Runs a Windows program of the 32-bit build under Wine, in the build's own Wine prefix (made on
# first use), with Wine's own diagnostics off. CMake runs tests through it.
#
#   scripts/wine-run.sh <build dir> program.exe [arguments...]
set -euo pipefail
build="$(cd "$1" && pwd)"
shift
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Made once, under a lock, so that tests started together do not all make it.
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
    wineserver -w
  ) 9>"$build/.wineprefix.lock"
fi
exec wine "$@"
