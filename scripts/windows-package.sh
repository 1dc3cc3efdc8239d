#!/usr/bin/env bash
# Builds the two Windows packages of the host directory from the 32-bit build:
#   <build>/package/harvex-<version>-win32.zip        (CPack ZIP: one directory, everything side by side)
#   <build>/package/harvex-<version>-win32.exe        (NSIS installer of packaging/windows/harvex.nsi)
# The installer carries exactly the files of the ZIP. Installs Debian's nsis when makensis is
# missing; builds the packaged targets first (through windows-build.sh, which installs the rest).
#
#   scripts/windows-package.sh [BUILD_DIR]   (default build-win32)
#   JOBS   parallel build jobs (default: the number of processors)
# Prints the ZIP's and the installer's paths on its last two lines.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build-win32}"
export JOBS="${JOBS:-$(nproc)}"

log() { echo "windows-package: $*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! command -v makensis > /dev/null; then
  log "installing nsis"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends nsis >&2
fi

# Configures (first run) and builds what the host directory is made of.
mapfile -t runtime < <(awk '!/^[[:space:]]*(#|$)/ && / packaged/ { print $1 }' "$here/cmake/RuntimeTargets.txt")
bash "$here/scripts/windows-build.sh" "$build" --target "${runtime[@]}" >&2
build="$(cd "$build" && pwd)"
[ -f "$build/CPackConfig.cmake" ] && [ -f "$build/harvex-version.nsh" ] ||
  { log "$build is not a configured Windows build"; exit 1; }

out="$build/package"
mkdir -p "$out"
log "ZIP"
(cd "$build" && cpack -G ZIP -B "$out") > "$out/cpack.out" 2>&1 || { cat "$out/cpack.out" >&2; exit 1; }
zip=$(ls -t "$out"/harvex-*-win32.zip | head -n 1)
name="$(basename "$zip" .zip)"

# The installer's files come from the ZIP itself, so that the two never differ.
stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage"
(cd "$stage" && cmake -E tar xf "$zip")
hostdir="$stage/$name"
[ -d "$hostdir" ] || { log "$zip does not hold the directory $name/"; exit 1; }
files="$out/files.nsh"
unfiles="$out/unfiles.nsh"
: > "$files"
: > "$unfiles"
while IFS= read -r -d '' f; do
  rel="${f#"$hostdir"/}"
  case "$rel" in
    */*) log "the host directory is flat; $rel is not"; exit 1 ;;
  esac
  printf 'File "%s"\n' "$f" >> "$files"
  printf 'Delete "$INSTDIR\\%s"\n' "$rel" >> "$unfiles"
done < <(find "$hostdir" -type f -print0 | sort -z)
[ -s "$files" ] || { log "$zip holds no files"; exit 1; }

# Not "setup" or "install" in the name: Windows would apply its installer shims to it.
setup="$out/$name.exe"
log "installer"
makensis -V2 -WX -NOCD \
  "-DHARVEX_DEFINES=$build/harvex-version.nsh" \
  "-DHARVEX_FILES=$files" \
  "-DHARVEX_UNFILES=$unfiles" \
  "-DHARVEX_OUTFILE=$setup" \
  "$here/packaging/windows/harvex.nsi" > "$out/makensis.out" 2>&1 || { cat "$out/makensis.out" >&2; exit 1; }
echo "$zip"
echo "$setup"
