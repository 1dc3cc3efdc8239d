#!/usr/bin/env bash
# The Windows packages, tested as installed under Wine, in a Wine prefix of their own:
#  1. the ZIP holds exactly the packaged files of cmake/RuntimeTargets.txt in one directory,
#     each a 32-bit PE that needs no MinGW runtime DLL beside it;
#  2. a silent install (/S) into the default directory: the ZIP's files are there, the service
#     is registered to run the installed host with --service, started automatically, and runs
#     once the installer has ended (with /NOSTART, in direct mode: it does not run);
#  3. the host runs from the installed directory and collects: a policy of one task in its
#     tavrix/policy.json, a line in the task's log directory, its record in tavrix/out/records.log;
#  4. the installer run again over the running installation (an upgrade) stops the service,
#     replaces the files and starts it again, which goes on from the saved read position;
#  5. the service stopped through the service manager: the host's process ends within
#     STOP_WAIT_SECONDS (default 20); a later end is reported and fails the test at its end;
#  6. a silent uninstall stops the service, removes the programs, the service and the uninstall
#     entry and keeps the host's data; an install into a directory given with /D= (started
#     there) and an uninstall with /PURGE remove the data and the module's key, and links
#     planted in the data are not followed: what they lead to, outside, stays. (Wine shows a
#     Unix symbolic link to a file as a plain file and deletes its target for it, so the
#     uninstaller leaves every entry that leads elsewhere when opened; here those are the
#     links, which stay with the folders holding them.)
# HARVEX_PACKAGE_HOST=service (default) runs the host as the service (sc start; the uninstaller
# stops it); =direct starts harvex-host.exe from the installed directory and stops it with
# Ctrl+C, for a Wine whose service manager cannot run it.
#
#   scripts/windows-package-test.sh [BUILD_DIR]   (default build-win32)
#   JOBS   parallel build jobs
# Prints PASS or FAIL; exits non-zero on failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=${1:-build-win32}
MODE=${HARVEX_PACKAGE_HOST:-service}
RECORD_WAIT_SECONDS=${RECORD_WAIT_SECONDS:-90}
STOP_WAIT_SECONDS=${STOP_WAIT_SECONDS:-20}
case "$MODE" in service|direct) ;; *) echo "FAIL: HARVEX_PACKAGE_HOST is service or direct"; exit 1 ;; esac

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/harvex-winpkg.XXXXXX")
export WINEPREFIX="$SCRATCH/prefix"
export WINEDEBUG=-all
HOST_JOB=
KEEPALIVE_JOB=
PROBLEMS=()

stop_wine() {
  [ -n "$HOST_JOB" ] && kill -KILL "$HOST_JOB" 2>/dev/null
  # Closing the pipe ends the program that keeps the prefix up.
  [ -n "$KEEPALIVE_JOB" ] && { exec 8>&-; kill -KILL "$KEEPALIVE_JOB" 2>/dev/null; }
  # Only this test's own prefix: its wineserver ends its processes.
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
  return 0
}
fail() {
  echo "FAIL: $*"
  if [ -n "${HOSTDIR:-}" ] && [ -d "$HOSTDIR" ]; then
    for f in "$SCRATCH/host.err" "$HOSTDIR/tavrix/channel.log" "$HOSTDIR/tavrix/out/state.log"; do
      [ -s "$f" ] && { echo "-- $f"; tail -n 20 "$f"; }
    done
    if [ -f "$HOSTDIR/log/Harvex.log" ] && [ -n "${ZIPDIR:-}" ]; then
      echo "-- diagnostic log"
      wine "$ZIPDIR/harvex-log.exe" "$(winepath -w "$HOSTDIR/log/Harvex.log")" 2>/dev/null | tail -n 20
    fi
  fi
  echo "scratch directory left for a look: $SCRATCH"
  trap - EXIT
  stop_wine
  exit 1
}
cleanup() {
  stop_wine
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 5; ++i)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v name="$2" '$1 == name { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
reg_key_exists() { wine reg query "$1" > /dev/null 2>&1; }
record_count() {
  local n
  n=$(grep -c "^pkgtest|$1|" "$HOSTDIR/tavrix/out/records.log" 2>/dev/null || true)
  echo "${n:-0}"
}
has_record() { [ "$(record_count "$1")" -ge 1 ]; }
# The Linux processes that run a host of this prefix: a Wine process starts in a directory of
# its prefix (a service in C:\windows, a console host in the host directory).
host_pids() {
  local pid cwd
  for pid in $(pgrep -f 'harvex-host\.exe' || true); do
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
    [[ "$cwd" == "$WINEPREFIX"/* ]] && echo "$pid"
  done
  return 0
}
host_running() { [ -n "$(host_pids)" ]; }
host_gone() { [ -z "$(host_pids)" ]; }

SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Harvex'
UNINSTALL_KEY='HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Harvex'
MODULE_KEY='HKLM\Software\Wow6432Node\vozuvorurazi'

echo "== building the packages"
bash "$here/scripts/windows-package.sh" "$BUILD" > "$SCRATCH/package.out" 2> "$SCRATCH/package.err" ||
  { tail -n 40 "$SCRATCH/package.err"; fail "windows-package.sh failed"; }
ZIP=$(tail -n 2 "$SCRATCH/package.out" | head -n 1)
SETUP=$(tail -n 1 "$SCRATCH/package.out")
BUILD=$(cd "$BUILD" && pwd)
[ -f "$ZIP" ] && [ -f "$SETUP" ] || fail "windows-package.sh made no ZIP or installer"
echo "ZIP: $ZIP"
echo "installer: $SETUP"
PACKAGED_FILES=()
while read -r _ file; do PACKAGED_FILES+=("$file"); done < "$BUILD/packaged-targets.txt"
[ ${#PACKAGED_FILES[@]} -gt 0 ] || fail "$BUILD/packaged-targets.txt names no file"

echo "== the ZIP"
NAME=$(basename "$ZIP" .zip)
expected=$(for f in "${PACKAGED_FILES[@]}"; do echo "$NAME/$f"; done | sort)
listed=$(cd "$SCRATCH" && cmake -E tar tf "$ZIP" | grep -v '/$' | sort)
[ "$listed" = "$expected" ] || { diff <(echo "$expected") <(echo "$listed") || true; fail "the ZIP does not hold exactly the packaged files (- missing, + extra)"; }
(cd "$SCRATCH" && cmake -E tar xf "$ZIP")
ZIPDIR="$SCRATCH/$NAME"
for f in "${PACKAGED_FILES[@]}"; do
  dump=$(i686-w64-mingw32-objdump -p "$ZIPDIR/$f") || fail "$f is not a PE file"
  grep -q 'file format pei-i386' <<< "$dump" || fail "$f is not a 32-bit PE"
  runtime=$(grep -i 'DLL Name:' <<< "$dump" | grep -iE 'lib(stdc|gcc|winpthread)' || true)
  [ -z "$runtime" ] || fail "$f needs a MinGW runtime DLL: $runtime"
done

echo "== a fresh Wine prefix"
wineboot -i > "$SCRATCH/wineboot.out" 2>&1 || { cat "$SCRATCH/wineboot.out"; fail "wineboot failed"; }
# The prefix is ready only once everything wineboot started has ended: a service started
# before that does not come up within the service manager's time.
wineserver -w
# Wine ends its service manager, and the services with it, a few seconds after the last
# ordinary program of the prefix has ended; on Windows the service manager always runs. A
# program that waits for input that never comes keeps the prefix up for the whole test.
mkfifo "$SCRATCH/keepalive"
wine cmd /c pause < "$SCRATCH/keepalive" > /dev/null 2>&1 &
KEEPALIVE_JOB=$!
exec 8> "$SCRATCH/keepalive"

echo "== silent install into the default directory"
status=0
if [ "$MODE" = service ]; then
  wine "$(winepath -w "$SETUP")" /S || status=$?
else
  wine "$(winepath -w "$SETUP")" /S /NOSTART || status=$?
fi
[ "$status" -eq 0 ] || fail "the installer exited $status"
HOSTDIR="$WINEPREFIX/drive_c/Program Files (x86)/Harvex"
HOSTDIR_WIN='C:\Program Files (x86)\Harvex'
for f in "${PACKAGED_FILES[@]}"; do
  cmp -s "$ZIPDIR/$f" "$HOSTDIR/$f" || fail "$HOSTDIR/$f is missing or differs from the ZIP's"
done
[ -f "$HOSTDIR/uninstall.exe" ] || fail "no uninstall.exe"
[ "$(reg_value "$SERVICE_KEY" ImagePath)" = "\"$HOSTDIR_WIN\\harvex-host.exe\" --service" ] ||
  fail "the service does not run the installed host: $(reg_value "$SERVICE_KEY" ImagePath)"
[ "$(reg_value "$SERVICE_KEY" Start)" = 0x2 ] || fail "the service does not start automatically"
[ "$(reg_value "$UNINSTALL_KEY" InstallLocation)" = "$HOSTDIR_WIN" ] || fail "no uninstall entry for $HOSTDIR_WIN"
echo "installed: $(ls "$HOSTDIR" | tr '\n' ' ')"
if [ "$MODE" = service ]; then
  wait_for 30 host_running || fail "the service does not run after the install"
  echo "the installer started the service"
else
  host_running && fail "the service runs after an install with /NOSTART"
fi

echo "== a policy of one task and a line in its log directory"
mkdir -p "$HOSTDIR/tavrix" "$HOSTDIR/log/app"
cat > "$HOSTDIR/tavrix/policy.json" <<'POLICY'
{
  "id": 7,
  "version": 1,
  "content": {
    "Logs": [
      {
        "ReportDataTyPe": "pkgtest",
        "Enable": "1",
        "FileName": "app",
        "FilePath": "\\data\\app\\",
        "LogName": "current.log",
        "Mobilesize": "1",
        "RegistryLocation": "\\pkgtest",
        "SpliteStringRule": ",",
        "Index": "0;1;2",
        "Matchrule": "app_*.log"
      }
    ]
  }
}
POLICY
wine "$HOSTDIR/harvex-policy.exe" check "$HOSTDIR_WIN\\tavrix\\policy.json" > "$SCRATCH/policy.out" ||
  { cat "$SCRATCH/policy.out"; fail "harvex-policy does not accept the policy"; }
TOKEN1="pkgline$$a"
TOKEN2="pkgline$$b"
printf '%s,1,2,3,4,5,6,7,8,9,10,11,12,13\r\n' "$TOKEN1" > "$HOSTDIR/log/app/current.log"

start_host() {
  if [ "$MODE" = service ]; then
    # Wine's sc tells why a start failed only on its error channel.
    WINEDEBUG=err+sc wine sc start Harvex > "$SCRATCH/sc.out" 2>&1 || { cat "$SCRATCH/sc.out"; fail "sc start Harvex failed"; }
  else
    (cd "$HOSTDIR" && exec wine "$HOSTDIR_WIN\\harvex-host.exe") 2> "$SCRATCH/host.err" &
    HOST_JOB=$!
  fi
  wait_for 30 host_running || fail "the host does not run"
}
stop_direct_host() {
  local pid
  for pid in $(host_pids); do kill -INT "$pid"; done
  wait_for "$STOP_WAIT_SECONDS" host_gone || fail "the host still runs $STOP_WAIT_SECONDS s after Ctrl+C"
  local status=0
  wait "$HOST_JOB" || status=$?
  HOST_JOB=
  [ "$status" -eq 0 ] || fail "the host exited $status after Ctrl+C"
}

echo "== the host from the installed directory ($MODE)"
# The service started by the installer picks the policy up; a direct host starts here.
[ "$MODE" = direct ] && start_host
wait_for "$RECORD_WAIT_SECONDS" has_record "$TOKEN1" || fail "no record within $RECORD_WAIT_SECONDS s"
echo "record: $(grep -a -m 1 "^pkgtest|$TOKEN1|" "$HOSTDIR/tavrix/out/records.log")"
wine "$HOSTDIR/harvex-status.exe" "$HOSTDIR_WIN" > "$SCRATCH/status.out" 2>&1 || true
grep -q pkgtest "$SCRATCH/status.out" || { cat "$SCRATCH/status.out"; fail "harvex-status does not show the task"; }

echo "== the installer again, over the running installation"
NOSTART=
[ "$MODE" = direct ] && { stop_direct_host; NOSTART=/NOSTART; }
status=0
wine "$(winepath -w "$SETUP")" /S $NOSTART || status=$?
[ "$status" -eq 0 ] || fail "the installer exited $status over the installation"
if [ "$MODE" = service ]; then
  wait_for 30 host_running || fail "the service does not run again after the upgrade"
else
  start_host
fi
printf '%s,1,2,3,4,5,6,7,8,9,10,11,12,13\r\n' "$TOKEN2" >> "$HOSTDIR/log/app/current.log"
wait_for "$RECORD_WAIT_SECONDS" has_record "$TOKEN2" || fail "no record of the line written after the upgrade"
[ "$(record_count "$TOKEN1")" -eq 1 ] || fail "the line before the upgrade was delivered $(record_count "$TOKEN1") times"

echo "== the host stopped"
if [ "$MODE" = service ]; then
  wine sc stop Harvex > "$SCRATCH/sc.out" 2>&1 || { cat "$SCRATCH/sc.out"; fail "sc stop Harvex failed"; }
  stopped_at=$SECONDS
  if ! wait_for "$STOP_WAIT_SECONDS" host_gone; then
    # Recorded, and the rest is still tested: Wine's service manager ends a process that
    # lingers 60 s after its service stopped.
    PROBLEMS+=("the host's process still ran $STOP_WAIT_SECONDS s after the service manager was told to stop it")
    echo "PROBLEM: ${PROBLEMS[-1]}"
    grep -q "service stopped" <(wine "$ZIPDIR/harvex-log.exe" "$HOSTDIR_WIN\\log\\Harvex.log" 2>/dev/null) &&
      echo "(its diagnostic log says it stopped)"
    wait_for 90 host_gone || fail "the host's process still runs 90 s after the stop"
  fi
  echo "the host ended $((SECONDS - stopped_at)) s after the stop"
else
  stop_direct_host
fi

echo "== silent uninstall, keeping the data"
status=0
wine "$HOSTDIR_WIN\\uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "the uninstaller exited $status"
# The uninstaller runs on from a copy of itself, which removes the original last.
wait_for 60 test ! -e "$HOSTDIR/uninstall.exe" || fail "uninstall.exe is still there"
host_gone || fail "the host still runs after the uninstall"
for f in "${PACKAGED_FILES[@]}"; do
  [ ! -e "$HOSTDIR/$f" ] || fail "$f is still installed"
done
reg_key_exists "$SERVICE_KEY" && fail "the service is still registered"
reg_key_exists "$UNINSTALL_KEY" && fail "the uninstall entry is still there"
for f in tavrix/policy.json tavrix/out/records.log log/Harvex.log log/app/current.log; do
  [ -s "$HOSTDIR/$f" ] || fail "the uninstall removed the host's $f"
done
reg_key_exists "$MODULE_KEY\\pkgtest" || fail "the uninstall removed the task's read position"
echo "kept: $(cd "$HOSTDIR" && find . -type f | sort | tr '\n' ' ')"

echo "== silent install into a directory given with /D=, uninstall with /PURGE"
OTHER_WIN='C:\Harvex Test\host'
OTHER="$WINEPREFIX/drive_c/Harvex Test/host"
status=0
# NSIS takes /D= unquoted, spaces and all, which wine's own quoting of each argument would not
# leave alone: cmd hands the line on as it is.
wine cmd /c "$(winepath -w "$SETUP") /S $NOSTART /D=$OTHER_WIN" || status=$?
[ "$status" -eq 0 ] || fail "the installer exited $status with /D="
for f in "${PACKAGED_FILES[@]}"; do
  cmp -s "$ZIPDIR/$f" "$OTHER/$f" || fail "$OTHER/$f is missing or differs from the ZIP's"
done
[ "$(reg_value "$SERVICE_KEY" ImagePath)" = "\"$OTHER_WIN\\harvex-host.exe\" --service" ] ||
  fail "the service does not run the host of $OTHER_WIN"
[ "$MODE" = service ] && { wait_for 30 host_running || fail "the service does not run from $OTHER_WIN"; }
# The host's data, and links out of the directory planted in it: to a folder and a file outside,
# which must survive the purge.
OUTSIDE="$WINEPREFIX/drive_c/outside"
mkdir -p "$OUTSIDE/folder" "$OTHER/log/app" "$OTHER/tavrix/out" "$OTHER/state/held" "$OTHER/data/app/deep"
echo outside > "$OUTSIDE/file"
echo outside > "$OUTSIDE/folder/inner"
echo "made by the host" >> "$OTHER/log/Harvex.log"
echo "a record" > "$OTHER/tavrix/out/records.log"
echo "held" > "$OTHER/state/held/pkgtest"
echo "a finished log" > "$OTHER/data/app/deep/app_1.log"
ln -s "$OUTSIDE/folder" "$OTHER/log/product"
ln -s "$OUTSIDE/file" "$OTHER/tavrix/out/file-link"
status=0
wine "$OTHER_WIN\\uninstall.exe" /S /PURGE || status=$?
[ "$status" -eq 0 ] || fail "the uninstaller exited $status with /PURGE"
wait_for 60 test ! -e "$OTHER/uninstall.exe" || fail "uninstall.exe is still there after /PURGE"
host_gone || fail "the host still runs after the uninstall with /PURGE"
for f in "$OUTSIDE/file" "$OUTSIDE/folder/inner"; do
  [ "$(cat "$f" 2>/dev/null)" = outside ] || fail "/PURGE removed or changed $f, outside the installation"
done
# Nothing of the host's is left; only the planted links and the folders that hold them.
left=$(cd "$OTHER" 2>/dev/null && find . -mindepth 1 | sort | tr '\n' ' ' || true)
[ "$left" = "./log ./log/product ./tavrix ./tavrix/out ./tavrix/out/file-link " ] ||
  fail "/PURGE left: $left"
echo "left by /PURGE: $left"
reg_key_exists "$MODULE_KEY" && fail "the module's registry key is still there after /PURGE"
reg_key_exists "$SERVICE_KEY" && fail "the service is still registered"

if [ ${#PROBLEMS[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${PROBLEMS[@]}"
  exit 1
fi
echo "PASS: ZIP and installer of $NAME install, run the host ($MODE), upgrade and uninstall under Wine"
