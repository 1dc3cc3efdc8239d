#!/usr/bin/env bash
# The Debian package, tested as installed: builds it, checks it with lintian (no errors; the
# warnings are printed), unpacks it into a scratch directory, starts the host from there with a
# policy of one task and sees a record of a line written into the task's log directory arrive;
# then stops the host with SIGTERM, which must exit 0. Last, scripts/package-lifecycle.sh puts
# the package through dpkg in a mount namespace of its own: install (service enabled, started,
# collecting), upgrade (restarted, nothing read twice), remove (stopped, data kept), install
# again, purge (data gone, links planted in it not followed) and the same without systemd.
# Usage: scripts/package-test.sh [BUILD_DIR]   (a configured build directory; default build)
#   JOBS   parallel build jobs (default: the number of processors)
# Needs root for the dpkg part (dpkg and the mounts of its namespace).
# Prints PASS or FAIL; exits non-zero on failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=${1:-build}
RECORD_WAIT_SECONDS=${RECORD_WAIT_SECONDS:-60}
STOP_WAIT_SECONDS=${STOP_WAIT_SECONDS:-20}
JOBS=${JOBS:-$(nproc)}
DEPENDS=(liblog4cplus libpocofoundation libpocoutil libjsoncpp libsqlite3)

[ -f "$BUILD/CPackConfig.cmake" ] || { echo "FAIL: $BUILD is not a configured build directory"; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
# What the package must carry, as the build has it from cmake/RuntimeTargets.txt: a target and
# the name of its file a line.
[ -s "$BUILD/packaged-targets.txt" ] || { echo "FAIL: $BUILD/packaged-targets.txt is missing (configure again)"; exit 1; }
PACKAGED_TARGETS=()
PACKAGED_FILES=()
while read -r target file; do
  PACKAGED_TARGETS+=("$target")
  PACKAGED_FILES+=("$file")
done < "$BUILD/packaged-targets.txt"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/harvex-package.XXXXXX")
HOST_PID=

fail() {
  echo "FAIL: $*"
  if [ -n "${HOST:-}" ] && [ -d "$HOST" ]; then
    for f in "$HOST/host.err" "$HOST/tavrix/channel.log"; do
      [ -s "$f" ] && { echo "-- $f"; tail -n 20 "$f"; }
    done
    [ -f "$HOST/log/Harvex.log" ] && { echo "-- diagnostic log"; "$HOST/harvex-log" "$HOST/log/Harvex.log" | tail -n 20; }
  fi
  echo "scratch directory left for a look: $SCRATCH"
  trap - EXIT
  [ -n "$HOST_PID" ] && kill -KILL "$HOST_PID" 2>/dev/null
  exit 1
}
cleanup() {
  [ -n "$HOST_PID" ] && kill -KILL "$HOST_PID" 2>/dev/null
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

echo "== building the package"
cmake --build "$BUILD" -j "$JOBS" --target "${PACKAGED_TARGETS[@]}" > "$SCRATCH/build.out" 2>&1 ||
  { tail -n 30 "$SCRATCH/build.out"; fail "build failed"; }
(cd "$BUILD" && cpack -G DEB -B "$BUILD/package") > "$SCRATCH/cpack.out" 2>&1 ||
  { cat "$SCRATCH/cpack.out"; fail "cpack failed"; }
DEB=$(ls -t "$BUILD"/package/harvex_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || fail "cpack made no harvex_*.deb"
echo "package: $DEB"

echo "== control data and contents"
[ "$(dpkg-deb -f "$DEB" Package)" = harvex ] || fail "package name is not harvex"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
for dep in "${DEPENDS[@]}"; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep"
done
contents=$(dpkg-deb -c "$DEB")
for f in "${PACKAGED_FILES[@]}"; do
  grep -q " \./opt/harvex/$f\$" <<< "$contents" || fail "package lacks /opt/harvex/$f"
done
grep -q ' \./lib/systemd/system/harvex.service$' <<< "$contents" || fail "package lacks /lib/systemd/system/harvex.service"

echo "== lintian"
# Errors fail the test; warnings and the overrides' reasons are shown.
lintian --fail-on error --display-level '>=warning' "$DEB" > "$SCRATCH/lintian.out" 2>&1 ||
  { cat "$SCRATCH/lintian.out"; fail "lintian reports errors"; }
grep -v '^running with root privileges' "$SCRATCH/lintian.out" || true

echo "== unpacking"
dpkg-deb -x "$DEB" "$SCRATCH/root"
HOST="$SCRATCH/root/opt/harvex"
UNIT="$SCRATCH/root/lib/systemd/system/harvex.service"
for setting in 'ExecStart=/opt/harvex/harvex-host' 'Restart=on-failure' 'KillSignal=SIGTERM' 'TimeoutStopSec='; do
  grep -q "^$setting" "$UNIT" || fail "unit lacks $setting"
done
if command -v systemd-analyze > /dev/null; then
  # Verified where it was unpacked, since /opt/harvex does not exist here.
  sed "s|/opt/harvex|$HOST|g" "$UNIT" > "$SCRATCH/harvex.service"
  systemd-analyze verify "$SCRATCH/harvex.service" > "$SCRATCH/verify.out" 2>&1 ||
    { cat "$SCRATCH/verify.out"; fail "systemd-analyze rejects the unit"; }
fi

echo "== a policy of one task and a line in its log directory"
mkdir -p "$HOST/tavrix" "$HOST/log/app"
cat > "$HOST/tavrix/policy.json" <<'POLICY'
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
"$HOST/harvex-policy" check "$HOST/tavrix/policy.json" > "$SCRATCH/policy.out" ||
  { cat "$SCRATCH/policy.out"; fail "harvex-policy does not accept the policy"; }
TOKEN="pkgline$$"
echo "$TOKEN,1,2,3,4,5,6,7,8,9,10,11,12,13" > "$HOST/log/app/current.log"

echo "== starting the host from the unpacked package"
"$HOST/harvex-host" 2> "$HOST/host.err" &
HOST_PID=$!
RECORDS="$HOST/tavrix/out/records.log"
for ((i = 0; i < RECORD_WAIT_SECONDS * 5; ++i)); do
  grep -q "^pkgtest|$TOKEN|" "$RECORDS" 2>/dev/null && break
  kill -0 "$HOST_PID" 2>/dev/null || fail "the host ended early"
  sleep 0.2
done
grep -q "^pkgtest|$TOKEN|" "$RECORDS" 2>/dev/null || fail "no record within $RECORD_WAIT_SECONDS s"
echo "record: $(grep -a -m 1 "^pkgtest|$TOKEN|" "$RECORDS")"

"$HOST/harvex-status" "$HOST" > "$SCRATCH/status.out" || { cat "$SCRATCH/status.out"; fail "harvex-status failed"; }
cat "$SCRATCH/status.out"
grep -q 'pkgtest' "$SCRATCH/status.out" || fail "harvex-status does not show the task"

echo "== stopping the host with SIGTERM"
kill -TERM "$HOST_PID"
for ((i = 0; i < STOP_WAIT_SECONDS * 5; ++i)); do
  kill -0 "$HOST_PID" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$HOST_PID" 2>/dev/null && fail "the host still runs $STOP_WAIT_SECONDS s after SIGTERM"
status=0
wait "$HOST_PID" || status=$?
HOST_PID=
[ "$status" -eq 0 ] || fail "the host exited $status after SIGTERM"

echo "== install, upgrade, remove, purge under dpkg"
unshare --mount --propagation private bash "$here/scripts/package-lifecycle.sh" "$DEB" ||
  fail "the package's life cycle under dpkg"

echo "PASS: package $(basename "$DEB") passes lintian, installs, collects, stops, upgrades, is removed and purged"
