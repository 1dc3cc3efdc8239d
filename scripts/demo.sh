#!/usr/bin/env bash
# The main job: a fresh host directory under build/demo, a policy with two tasks, two
# simulated products writing and rotating logs, the host collecting for about 20 seconds,
# then a summary. The host directory stays for a look.
#
#   scripts/demo.sh [build dir]     a Windows build (build-win32) runs its programs under Wine
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=${1:-build}
BIN="$BUILD/bin"
HOST="$BUILD/demo"
RUN_SECONDS=${DEMO_SECONDS:-20}

rm -rf "$HOST"
mkdir -p "$HOST/tavrix"
if [ -f "$BIN/harvex-host.exe" ]; then
  WINDOWS=1
  cp "$BIN/harvex-host.exe" "$BIN/HarvexDLL.dll" "$BIN/tavrix.dll" "$BIN/harvex-reg.exe" "$BIN/harvex-log.exe" \
    "$BIN/harvex-sim.exe" "$HOST/"
else
  WINDOWS=0
  cp "$BIN/harvex-host" "$BIN/libHarvexDLL.so" "$BIN/libtavrix.so" "$BIN/harvex-reg" "$BIN/harvex-log" "$BIN/harvex-sim" "$HOST/"
fi
HOST=$(cd "$HOST" && pwd)

# prog NAME ARGS...: runs a program of the host directory (under Wine for a Windows build; a
# Windows program sees the Unix root as drive Z:, and text it prints ends its lines with CR LF).
if [ "$WINDOWS" = 1 ]; then
  # The registry is one per Wine prefix: this host directory gets a store of its own, so that a
  # second demo does not start from the first one's read positions.
  export HARVEX_REGISTRY_STORE="Z:$HOST/registry.db"
  prog() { local name=$1; shift; "$here/scripts/wine-run.sh" "$BUILD" "$HOST/$name.exe" "$@"; }
  winpath() { echo "Z:$1"; }
else
  prog() { local name=$1; shift; "$HOST/$name" "$@"; }
  winpath() { echo "$1"; }
fi

# Keep the diagnostic log encoded (the default), to show harvex-log reading it.
prog harvex-reg set 'HKEY_LOCAL_MACHINE\SOFTWARE\vozuvorurazi' lenc dword 1

prog harvex-host 2> "$HOST/host.err" &
HOST_PID=$!
trap 'kill $HOST_PID 2>/dev/null || true' EXIT

cat > "$HOST/tavrix/policy.json.tmp" <<'POLICY'
{
  "id": 1,
  "version": 1,
  "content": {
    "Logs": [
      {
        "ReportDataTyPe": "firewall",
        "Enable": "1",
        "FileName": "fw",
        "FilePath": "\\data\\fw\\",
        "LogName": "current.log",
        "Mobilesize": "1",
        "RegistryLocation": "\\fw",
        "SpliteStringRule": ",",
        "Index": "0;1;2;3;4;5;6;7;8;9;10;11;12;13",
        "Matchrule": "fw_*.log"
      },
      {
        "ReportDataTyPe": "antivirus",
        "Enable": "1",
        "FileName": "av",
        "FilePath": "\\data\\av\\",
        "LogName": "current.log",
        "Mobilesize": "1",
        "RegistryLocation": "\\av",
        "SpliteStringRule": ",",
        "Index": "",
        "Matchrule": "av_*.log"
      }
    ]
  }
}
POLICY
mv "$HOST/tavrix/policy.json.tmp" "$HOST/tavrix/policy.json"

echo "host running (pid $HOST_PID) in $HOST; products writing for $((RUN_SECONDS - 6)) s"
prog harvex-sim --dir "$(winpath "$HOST/log/fw")" --prefix fw_ --tag FW --rate 3000 --rotate-every 7000 --duration $((RUN_SECONDS - 6)) > "$HOST/sim-fw.out" &
SIM1=$!
prog harvex-sim --dir "$(winpath "$HOST/log/av")" --prefix av_ --tag AV --rate 1000 --rotate-every 4000 --duration $((RUN_SECONDS - 6)) > "$HOST/sim-av.out" &
SIM2=$!
wait $SIM1 $SIM2
WRITTEN_FW=$(tr -d '\r' < "$HOST/sim-fw.out" | awk '/^written/ {print $2}')
WRITTEN_AV=$(tr -d '\r' < "$HOST/sim-av.out" | awk '/^written/ {print $2}')
WRITTEN=$((WRITTEN_FW + WRITTEN_AV))

RECORDS="$HOST/tavrix/out/records.log"
delivered_ids() { # distinct line ids of one record type
  [ -f "$RECORDS" ] || { echo 0; return; }
  awk -F'|' -v t="$1" '$1 == t { print $2 }' "$RECORDS" | sort -u | wc -l
}
# The host reads every 6 s; give it a few passes to drain.
for _ in $(seq 1 40); do
  if [ "$(delivered_ids firewall)" -ge "$WRITTEN_FW" ] && [ "$(delivered_ids antivirus)" -ge "$WRITTEN_AV" ]; then break; fi
  sleep 1
done
if [ "$WINDOWS" = 1 ]; then
  # Wine gives a program without a display no console to send Ctrl+Break to, and the Wine
  # process started here is not the host's own: the host, named by the id its lock file holds,
  # is ended with taskkill (TerminateProcess, a crash to the host); the records counted are
  # already written.
  HOST_WIN_PID=$(tr -dc '0-9' < "$HOST/harvex-host.lock")
  "$here/scripts/wine-run.sh" "$BUILD" taskkill /F /PID "$HOST_WIN_PID" > /dev/null 2>&1 || true
  kill -TERM $HOST_PID 2>/dev/null || true
else
  kill -TERM $HOST_PID
fi
wait $HOST_PID || true
trap - EXIT

DELIVERED=$(wc -l < "$RECORDS")
UNIQUE=$(( $(delivered_ids firewall) + $(delivered_ids antivirus) ))
MISSING=$((WRITTEN - UNIQUE))
echo
echo "== summary"
echo "lines written by the products: $WRITTEN (firewall $WRITTEN_FW, antivirus $WRITTEN_AV)"
echo "records delivered:             $DELIVERED ($UNIQUE distinct lines)"
echo "lines missing:                 $MISSING"
echo
echo "== a few records (tavrix/out/records.log)"
grep -a -m 2 '^firewall|' "$RECORDS" || true
grep -a -m 2 '^antivirus|' "$RECORDS" || true
echo
echo "== policy states (tavrix/out/state.log)"
cat "$HOST/tavrix/out/state.log"
echo
echo "== last lines of the diagnostic log, decoded with harvex-log"
prog harvex-log "$(winpath "$HOST/log/Harvex.log")" | tr -d '\r' | tail -n 12
echo
echo "host directory left in place: $HOST"
[ "$MISSING" -eq 0 ]
