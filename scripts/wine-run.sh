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
# No .NET or HTML engine: nothing here needs them, and a fresh prefix would try to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Made once, under a lock, so that tests started together do not all make it; ready only once
# the marker is written (Wine writes its own files while it is still setting the prefix up).
ready="$WINEPREFIX/.harvex-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
      # The first program in a new prefix still finishes its set-up; let it, before the tests'
      # programs start side by side.
      wine cmd /c exit >/dev/null 2>&1 || true
      wineserver -w
      touch "$ready"
    fi
  ) 9>"$build/.wineprefix.lock"
fi
# Wine's own system processes (the service manager and its helpers), started with the first
# program of a prefix, keep that program's standard handles open for as long as they live; a
# caller reading the program's output (ctest) would wait for its end until its time-out. So the
# program writes into files of this script's, which are then passed on.
output="$(mktemp)"
errors="$(mktemp)"
trap 'rm -f "$output" "$errors"' EXIT
status=0
wine "$@" >"$output" 2>"$errors" || status=$?
cat "$output"
cat "$errors" >&2
exit "$status"
