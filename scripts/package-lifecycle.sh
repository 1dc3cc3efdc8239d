#!/usr/bin/env bash
# The Debian package's life under dpkg itself: install, upgrade, remove, install again, purge,
# with the maintainer scripts run by dpkg with their real arguments. It runs in a mount
# namespace of its own, where /opt, dpkg's database (a copy), /lib/systemd/system,
# /usr/share/doc, /usr/share/lintian/overrides, /var/log and /run are scratch directories, so
# nothing of the machine's own is touched. systemd does not run here: a stub `systemctl` first
# on PATH records every call and plays the service manager for harvex.service (start runs the
# unit's ExecStart in its WorkingDirectory, stop sends SIGTERM and waits, enable and disable
# keep a mark), and /run/systemd/system, the sign that systemd runs, is made or left out.
#
#   scripts/package-lifecycle.sh DEB       (as root; scripts/package-test.sh runs it through
#                                           unshare --mount --propagation private)
# Prints PASS or FAIL; exits non-zero on failure.
set -euo pipefail
DEB=$(realpath "$1")
RECORD_WAIT_SECONDS=${RECORD_WAIT_SECONDS:-60}
STOP_WAIT_SECONDS=${STOP_WAIT_SECONDS:-20}

[ "$(id -u)" -eq 0 ] || { echo "FAIL: the life-cycle test needs root (dpkg, mounts)"; exit 1; }
# A namespace of its own, or the mounts below would be the machine's.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  { echo "FAIL: run through unshare --mount --propagation private"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/harvex-lifecycle.XXXXXX")
HOST=/opt/harvex
STUB="$WORK/stub"
CALLS="$STUB/calls"
OUTSIDE="$WORK/outside"

host_pid() { cat "$STUB/pid" 2>/dev/null || true; }
host_running() { local pid; pid=$(host_pid); [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; }
stop_host() {
  local pid
  pid=$(host_pid)
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -f "$STUB/pid"
  return 0
}
fail() {
  echo "FAIL: $*"
  [ -s "$CALLS" ] && { echo "-- systemctl calls"; cat "$CALLS"; }
  for f in "$WORK/dpkg.out" "$STUB/host.out" "$HOST/tavrix/channel.log"; do
    [ -s "$f" ] && { echo "-- $f"; tail -n 20 "$f"; }
  done
  stop_host
  echo "scratch directory left for a look: $WORK"
  trap - EXIT
  exit 1
}
cleanup() {
  stop_host
  umount -l "$HOST/mnt" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 5; ++i)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

echo "== a private /opt, dpkg database, unit folder, docs, /var/log and /run"
mkdir -p "$WORK"/{opt,units,doc,overrides,log,run} "$STUB" "$OUTSIDE"
cp -a /var/lib/dpkg "$WORK/dpkg"
mount --bind "$WORK/opt" /opt
mount --bind "$WORK/dpkg" /var/lib/dpkg
mount --bind "$WORK/units" /lib/systemd/system
mount --bind "$WORK/doc" /usr/share/doc
mkdir -p /usr/share/lintian/overrides 2>/dev/null || true
mount --bind "$WORK/overrides" /usr/share/lintian/overrides
mount --bind "$WORK/log" /var/log
mount -t tmpfs tmpfs /run

cat > "$STUB/systemctl" <<STUBEOF
#!/usr/bin/env bash
# A stand-in for systemctl that knows one unit, harvex.service.
state="$STUB"
unit=/lib/systemd/system/harvex.service
echo "\$*" >> "\$state/calls"
running() { [ -f "\$state/pid" ] && kill -0 "\$(cat "\$state/pid")" 2>/dev/null; }
start() {
  running && return 0
  [ -f "\$unit" ] || { echo "Unit harvex.service not found." >&2; return 5; }
  local command dir
  command=\$(sed -n 's/^ExecStart=//p' "\$unit")
  dir=\$(sed -n 's/^WorkingDirectory=//p' "\$unit")
  (cd "\$dir" && exec setsid \$command >> "\$state/host.out" 2>&1 < /dev/null) &
  echo \$! > "\$state/pid"
}
stop() {
  running || { rm -f "\$state/pid"; return 0; }
  local pid
  pid=\$(cat "\$state/pid")
  kill -TERM "\$pid"
  for ((i = 0; i < $STOP_WAIT_SECONDS * 5; ++i)); do
    kill -0 "\$pid" 2>/dev/null || { rm -f "\$state/pid"; return 0; }
    sleep 0.2
  done
  echo "harvex.service did not stop" >&2
  return 1
}
[ "\$1" = --quiet ] && shift
case "\$1" in
  daemon-reload) ;;
  enable) [ -f "\$unit" ] || { echo "Unit file harvex.service does not exist." >&2; exit 1; }; touch "\$state/enabled" ;;
  disable) rm -f "\$state/enabled" ;;
  is-enabled) [ -f "\$state/enabled" ] ;;
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  *) echo "stub systemctl: \$* unknown" >&2; exit 1 ;;
esac
STUBEOF
chmod 755 "$STUB/systemctl"
export PATH="$STUB:$PATH"

# dpkg, its output kept for a failure's report.
run_dpkg() {
  echo "dpkg $*"
  dpkg "$@" > "$WORK/dpkg.out" 2>&1 || fail "dpkg $* failed"
}
calls_since() { tail -n "+$(($1 + 1))" "$CALLS" 2>/dev/null | tr '\n' ';'; }
call_count() { [ -f "$CALLS" ] && wc -l < "$CALLS" || echo 0; }
expect_calls() {
  local from=$1 want=$2 what=$3 got
  got=$(calls_since "$from")
  [ "$got" = "$want" ] || fail "$what: systemctl was called '$got', expected '$want'"
}
record_count() {
  local n
  n=$(grep -c "^pkgtest|$1|" "$HOST/tavrix/out/records.log" 2>/dev/null || true)
  echo "${n:-0}"
}
has_record() { [ "$(record_count "$1")" -ge 1 ]; }
line() { echo "$1,1,2,3,4,5,6,7,8,9,10,11,12,13"; }

echo "== install, systemd running"
mkdir -p /run/systemd/system
mark=$(call_count)
run_dpkg -i "$DEB"
expect_calls "$mark" "daemon-reload;enable harvex.service;start harvex.service;" "install"
[ -f "$STUB/enabled" ] || fail "the service is not enabled"
wait_for 10 host_running || fail "the service does not run after the install"
FIRST_PID=$(host_pid)
[ "$(readlink "/proc/$FIRST_PID/exe")" = "$HOST/harvex-host" ] || fail "the service runs $(readlink "/proc/$FIRST_PID/exe"), not $HOST/harvex-host"

echo "== the installed service collects"
mkdir -p "$HOST/log/app"
mkdir -p "$HOST/tavrix"
cat > "$HOST/tavrix/policy.json.new" <<'POLICY'
{"id": 7, "version": 1, "content": {"Logs": [{
  "ReportDataTyPe": "pkgtest", "Enable": "1", "FileName": "app", "FilePath": "\\data\\app\\",
  "LogName": "current.log", "Mobilesize": "1", "RegistryLocation": "\\pkgtest",
  "SpliteStringRule": ",", "Index": "0;1;2", "Matchrule": "app_*.log"}]}}
POLICY
mv "$HOST/tavrix/policy.json.new" "$HOST/tavrix/policy.json"
TOKEN1="life$$a"
TOKEN2="life$$b"
TOKEN3="life$$c"
line "$TOKEN1" > "$HOST/log/app/current.log"
wait_for "$RECORD_WAIT_SECONDS" has_record "$TOKEN1" || fail "no record within $RECORD_WAIT_SECONDS s"

echo "== upgrade (the package installed over itself)"
mark=$(call_count)
run_dpkg -i "$DEB"
expect_calls "$mark" "daemon-reload;is-enabled --quiet harvex.service;restart harvex.service;" "upgrade"
wait_for 10 host_running || fail "the service does not run after the upgrade"
[ "$(host_pid)" != "$FIRST_PID" ] || fail "the upgrade did not restart the host"
kill -0 "$FIRST_PID" 2>/dev/null && fail "the old host still runs after the upgrade"
line "$TOKEN2" >> "$HOST/log/app/current.log"
wait_for "$RECORD_WAIT_SECONDS" has_record "$TOKEN2" || fail "no record of a line written after the upgrade"
[ "$(record_count "$TOKEN1")" -eq 1 ] || fail "the line before the upgrade was delivered $(record_count "$TOKEN1") times"

echo "== remove"
RUNNING_PID=$(host_pid)
mark=$(call_count)
run_dpkg -r harvex
expect_calls "$mark" "stop harvex.service;disable harvex.service;daemon-reload;" "remove"
kill -0 "$RUNNING_PID" 2>/dev/null && fail "the host still runs after the remove"
[ -f "$STUB/enabled" ] && fail "the service is still enabled after the remove"
for f in harvex-host libHarvexDLL.so libtavrix.so harvex-status; do
  [ ! -e "$HOST/$f" ] || fail "the remove left $HOST/$f"
done
[ ! -e /lib/systemd/system/harvex.service ] || fail "the remove left the unit"
for f in registry.db tavrix/policy.json tavrix/out/records.log log/Harvex.log log/app/current.log; do
  [ -s "$HOST/$f" ] || fail "the remove took the host's $f"
done
echo "kept: $(cd "$HOST" && find . -type f | sort | tr '\n' ' ')"

echo "== install again after the remove: enabled, started, goes on where it stopped"
mark=$(call_count)
run_dpkg -i "$DEB"
expect_calls "$mark" "daemon-reload;enable harvex.service;start harvex.service;" "install after a remove"
wait_for 10 host_running || fail "the service does not run after the second install"
line "$TOKEN3" >> "$HOST/log/app/current.log"
wait_for "$RECORD_WAIT_SECONDS" has_record "$TOKEN3" || fail "no record of a line written after the second install"
for t in "$TOKEN1" "$TOKEN2"; do
  [ "$(record_count "$t")" -eq 1 ] || fail "$t was delivered $(record_count "$t") times across remove and install"
done
mark=$(call_count)
run_dpkg -r harvex
host_running && fail "the host still runs after the second remove"

echo "== purge, with links out of the directory planted in its data"
mkdir -p "$OUTSIDE/folder"
echo "outside" > "$OUTSIDE/file"
echo "outside" > "$OUTSIDE/folder/inner"
ln -s "$OUTSIDE/folder" "$HOST/tavrix/out/folder-link"
ln -s "$OUTSIDE/file" "$HOST/log/file-link"
ln -s "$OUTSIDE/folder" "$HOST/log/product"
ln -s "$OUTSIDE" "$HOST/data-link"
mkdir -p "$HOST/data/deep"
ln -s "$OUTSIDE/folder/inner" "$HOST/data/deep/inner-link"
# Another file system mounted below the directory is not the package's to remove.
mkdir -p "$HOST/mnt"
mount -t tmpfs tmpfs "$HOST/mnt"
echo "mounted" > "$HOST/mnt/file"
mark=$(call_count)
run_dpkg -P harvex
expect_calls "$mark" "daemon-reload;" "purge"
for f in "$OUTSIDE/file" "$OUTSIDE/folder/inner"; do
  [ "$(cat "$f" 2>/dev/null)" = outside ] || fail "the purge removed or changed $f, outside the host directory"
done
[ "$(cat "$HOST/mnt/file" 2>/dev/null)" = mounted ] || fail "the purge removed a file of a file system mounted below the directory"
left=$(cd "$HOST" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./mnt ./mnt/file " ] || fail "the purge left: $left"
umount "$HOST/mnt"
rmdir "$HOST/mnt" "$HOST"
dpkg-query -W harvex > /dev/null 2>&1 && fail "dpkg still knows harvex after the purge"

echo "== install and purge with systemd not running"
rm -rf /run/systemd
mark=$(call_count)
run_dpkg -i "$DEB"
expect_calls "$mark" "enable harvex.service;" "install without systemd"
host_running && fail "the service was started without systemd"
mkdir -p "$HOST/log" && echo data > "$HOST/log/Harvex.log"
mark=$(call_count)
run_dpkg -P harvex
expect_calls "$mark" "disable harvex.service;" "purge without systemd"
[ ! -e "$HOST" ] || fail "the purge left $HOST: $(find "$HOST" | head)"

echo "PASS: install, upgrade, remove, install again and purge under dpkg"
