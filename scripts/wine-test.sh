#!/usr/bin/env bash
# Runs the 32-bit Windows build's suite under Wine through ctest, the build's Wine prefix made
# first, so that no test waits for it. Extra arguments go to ctest.
#
#   scripts/wine-test.sh build-win32 -j 8 --timeout 600
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
shift
bash "$here/scripts/wine-run.sh" "$build" cmd /c exit </dev/null >/dev/null 2>&1
cd "$build"
ctest --output-on-failure "$@"
