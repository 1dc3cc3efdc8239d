#!/usr/bin/env bash
# Builds the 32-bit Windows host directory into <build>/bin from this tree: installs what is
# missing (the MinGW-w64 toolchain and the dependency sysroot through windows-deps.sh, Wine
# through wine-deps.sh), configures with cmake/mingw-i686.cmake and builds. Extra arguments go
# to `cmake --build` (for example `--target harvex-tests`).
#
#   scripts/windows-build.sh build-win32
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build-win32}"
shift || true
jobs="${JOBS:-$(nproc)}"

bash "$here/scripts/wine-deps.sh"
sysroot="$(bash "$here/scripts/windows-deps.sh" | tail -n 1)"

# A build configured against another sysroot keeps that sysroot's package directories in its
# cache: it is configured afresh, or it would go on linking the old libraries.
fresh=()
if [ -f "$build/CMakeCache.txt" ] \
   && grep -E '^[A-Za-z0-9_]+_DIR:PATH=' "$build/CMakeCache.txt" | grep 'mingw-sysroot-' | grep -qvF "$sysroot/"; then
  echo "windows-build: $build was configured against another sysroot; configuring afresh" >&2
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
  -DHARVEX_MINGW_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVEX_BENCH=AUTO >/dev/null
cmake --build "$build" -j "$jobs" "$@"
