#!/usr/bin/env bash
# The main job: a fresh host directory under build/demo, a policy with two tasks, two
# simulated products writing and rotating logs, the host collecting for about 20 seconds,
# then a summary. The host directory stays for a look.
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bin"
HOST="$BUILD/demo"
RUN_SECONDS=${DEMO_SECONDS:-20}

rm -rf "$HOST"
mkdir -p "$HOST/tavrix"
cp "$BIN/harvex-host" "$BIN/libHarvexDLL.so" "$BIN/libtavrix.so" "$BIN/harvex-reg" "$BIN/harvex-log" "$BIN/harvex-sim" "$HOST/"
HOST=$(cd "$HOST" && pwd)

# Keep the diagnostic log encoded (the default), to show harvex-log reading it.
"$HOST/harvex-reg" set 'HKEY_LOCAL_MACHINE\SOFTWARE\vozuvorurazi' lenc dword 1

"$HOST/harvex-host" 2> "$HOST/host.err" &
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
"$HOST/harvex-sim" --dir "$HOST/log/fw" --prefix fw_ --tag FW --rate 3000 --rotate-every 7000 --duration $((RUN_SECONDS - 6)) > "$HOST/sim-fw.out" &
SIM1=$!
"$HOST/harvex-sim" --dir "$HOST/log/av" --prefix av_ --tag AV --rate 1000 --rotate-every 4000 --duration $((RUN_SECONDS - 6)) > "$HOST/sim-av.out" &
SIM2=$!
wait $SIM1 $SIM2
WRITTEN_FW=$(awk '/^written/ {print $2}' "$HOST/sim-fw.out")
WRITTEN_AV=$(awk '/^written/ {print $2}' "$HOST/sim-av.out")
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
kill -TERM $HOST_PID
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
grep -m 2 '^firewall|' "$RECORDS" || true
grep -m 2 '^antivirus|' "$RECORDS" || true
echo
echo "== policy states (tavrix/out/state.log)"
cat "$HOST/tavrix/out/state.log"
echo
echo "== last lines of the diagnostic log, decoded with harvex-log"
"$HOST/harvex-log" "$HOST/log/Harvex.log" | tail -n 12
echo
echo "host directory left in place: $HOST"
[ "$MISSING" -eq 0 ]
