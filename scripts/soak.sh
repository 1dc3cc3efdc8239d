#!/usr/bin/env bash
# Soak: the real host, module and reference channel in a temporary host directory, 20 tasks and
# 20 simulated products writing and rotating for MINUTES (default 10). Then it waits for the
# records to drain and prints lines written, delivered, lost and duplicated, the host's peak
# resident memory, and its thread and descriptor counts at start and end.
#
#   scripts/soak.sh [MINUTES]
#
# Builds nothing: it takes the runtime files from build/bin (or $HARVEX_BIN). Not part of CI.
# Settings: SOAK_TASKS (20), SOAK_RATE lines/s per product (200), SOAK_ROTATE lines per file
# (3000), SOAK_KEEP=1 keeps the host directory. Exits 1 when a line was lost, the host died or
# it did not exit 0 on SIGTERM.
set -euo pipefail

MINUTES=${1:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${HARVEX_BIN:-$ROOT/build/bin}
TASKS=${SOAK_TASKS:-20}
RATE=${SOAK_RATE:-200}
ROTATE=${SOAK_ROTATE:-3000}
BASE_KEY='HKEY_LOCAL_MACHINE\SOFTWARE\vozuvorurazi'
DRAIN_SECONDS=180

case "$MINUTES" in
  ''|*[!0-9.]*) echo "usage: $0 [MINUTES]" >&2; exit 2 ;;
esac
for file in harvex-host libHarvexDLL.so libtavrix.so harvex-reg harvex-sim; do
  if [ ! -f "$BIN/$file" ]; then
    echo "soak: $BIN/$file is missing; build first (cmake --build build)" >&2
    exit 2
  fi
done
DURATION=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')

HOST=$(mktemp -d "${TMPDIR:-/tmp}/harvex-soak-XXXXXX")
HOST_PID=""
SIM_PIDS=()
cleanup() {
  for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$HOST_PID" ] && kill -0 "$HOST_PID" 2>/dev/null; then kill -KILL "$HOST_PID" 2>/dev/null || true; fi
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: host directory kept: $HOST"; else rm -rf "$HOST"; fi
}
trap cleanup EXIT

cp "$BIN/harvex-host" "$BIN/libHarvexDLL.so" "$BIN/libtavrix.so" "$BIN/harvex-reg" "$HOST/"
"$HOST/harvex-reg" --store "$HOST/registry.db" set "$BASE_KEY" lenc dword 0 >/dev/null

name() { printf 't%02d' "$1"; }
tag() { printf 'S%02d' "$1"; }

# One task per product; the records carry field 0 (the line id) and the last field.
mkdir -p "$HOST/tavrix"
{
  printf '{"id": 1, "version": 1, "content": {"Logs": ['
  for ((i = 1; i <= TASKS; i++)); do
    n=$(name "$i")
    [ "$i" -gt 1 ] && printf ', '
    printf '{"ReportDataTyPe": "%s", "Enable": "1", "FileName": "%s", "FilePath": "\\\\data\\\\%s\\\\", ' "$n" "$n" "$n"
    printf '"LogName": "current.log", "Mobilesize": "1", "RegistryLocation": "\\\\%s", ' "$n"
    printf '"SpliteStringRule": ",", "Index": "0;19", "Matchrule": "%s_*.log"}' "$n"
  done
  printf ']}}\n'
} > "$HOST/tavrix/policy.json.tmp"
mv "$HOST/tavrix/policy.json.tmp" "$HOST/tavrix/policy.json"
for ((i = 1; i <= TASKS; i++)); do mkdir -p "$HOST/log/$(name "$i")"; done

RECORDS="$HOST/tavrix/out/records.log"
threads() { ls "/proc/$HOST_PID/task" 2>/dev/null | wc -l; }
descriptors() { ls "/proc/$HOST_PID/fd" 2>/dev/null | wc -l; }
alive() { kill -0 "$HOST_PID" 2>/dev/null; }
# The least seen over a few seconds: a pass opens files for a moment.
idle_levels() {
  local t d min_t=999999 min_d=999999
  for _ in $(seq 1 35); do
    t=$(threads); d=$(descriptors)
    [ "$t" -lt "$min_t" ] && min_t=$t
    [ "$d" -lt "$min_d" ] && min_d=$d
    sleep 0.2
  done
  echo "$min_t $min_d"
}

"$HOST/harvex-host" 2>"$HOST/host.err" &
HOST_PID=$!
for _ in $(seq 1 300); do
  grep -q '^1,1,4,' "$HOST/tavrix/out/state.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^1,1,4,' "$HOST/tavrix/out/state.log" 2>/dev/null; then
  echo "soak: the policy was not applied within 30 s" >&2
  exit 1
fi
echo "soak: $TASKS tasks, $RATE lines/s each, a new file every $ROTATE lines, for $MINUTES min; host $HOST"
for ((i = 1; i <= TASKS; i++)); do
  n=$(name "$i")
  "$BIN/harvex-sim" --dir "$HOST/log/$n" --prefix "${n}_" --tag "$(tag "$i")" --rate "$RATE" \
    --rotate-every "$ROTATE" --duration "$DURATION" >"$HOST/sim-$n.out" 2>&1 &
  SIM_PIDS+=($!)
done
# The start levels once every part is in use: the channel opens records.log with the first record.
for _ in $(seq 1 300); do
  [ -s "$RECORDS" ] && break
  sleep 0.1
done
read -r START_THREADS START_FDS < <(idle_levels)

HOST_DIED=0
START=$(date +%s)
while :; do
  running=0
  for pid in "${SIM_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
  [ "$running" -eq 0 ] && break
  if ! alive; then HOST_DIED=1; echo "soak: the host died" >&2; break; fi
  sleep 5
  if [ $(( ($(date +%s) - START) % 60 )) -lt 5 ]; then
    echo "soak: $(( ($(date +%s) - START) / 60 )) min, $(wc -l < "$RECORDS" 2>/dev/null || echo 0) records," \
      "threads $(threads), descriptors $(descriptors)"
  fi
done
for pid in "${SIM_PIDS[@]}"; do wait "$pid" || true; done
SIM_PIDS=()

declare -A WRITTEN
TOTAL_WRITTEN=0
for ((i = 1; i <= TASKS; i++)); do
  n=$(name "$i")
  w=$(awk '/^written /{ print $2 }' "$HOST/sim-$n.out")
  WRITTEN[$(tag "$i")]=${w:-0}
  TOTAL_WRITTEN=$((TOTAL_WRITTEN + ${w:-0}))
done
for t in "${!WRITTEN[@]}"; do echo "$t ${WRITTEN[$t]}"; done > "$HOST/written.txt"

# Per tag: records, distinct lines among those written.
count_records() {
  # The part of records.log sized ahead and not yet filled reads as NUL: not a record.
  tr -d '\000' < "$RECORDS" | awk -F'|' -v written="$HOST/written.txt" '
    BEGIN { while ((getline line < written) > 0) { split(line, p, " "); limit[p[1]] = p[2] } }
    NF == 0 { next }
    {
      id = $2; sub(/%2D/, "-", id)
      dash = index(id, "-"); if (dash == 0) { strangers++; next }
      t = substr(id, 1, dash - 1); s = substr(id, dash + 1) + 0
      if (!(t in limit) || s < 1 || s > limit[t]) { strangers++; next }
      records[t]++
      if (!((t, s) in seen)) { seen[t, s] = 1; distinct[t]++ }
    }
    END { for (t in limit) printf "%s %d %d %d\n", t, limit[t], records[t] + 0, distinct[t] + 0
          printf "strangers %d 0 0 0\n", strangers + 0 }' 2>/dev/null | sort
}
delivered_all() {
  count_records | awk '$1 != "strangers" && $4 < $2 { missing = 1 } END { exit missing }'
}

DRAIN_START=$(date +%s)
if [ "$HOST_DIED" = 0 ]; then
  until delivered_all; do
    if ! alive; then HOST_DIED=1; echo "soak: the host died while draining" >&2; break; fi
    if [ $(( $(date +%s) - DRAIN_START )) -ge "$DRAIN_SECONDS" ]; then
      echo "soak: not every line arrived within $DRAIN_SECONDS s of the end" >&2
      break
    fi
    sleep 5
  done
fi
DRAIN=$(( $(date +%s) - DRAIN_START ))

END_THREADS=-1; END_FDS=-1; PEAK=unknown; RSS=unknown; EXIT=-1
if [ "$HOST_DIED" = 0 ]; then
  read -r END_THREADS END_FDS < <(idle_levels)
  PEAK=$(awk '/^VmHWM:/ { print $2, $3 }' "/proc/$HOST_PID/status")
  RSS=$(awk '/^VmRSS:/ { print $2, $3 }' "/proc/$HOST_PID/status")
  kill -TERM "$HOST_PID"
  set +e
  wait "$HOST_PID"
  EXIT=$?
  set -e
  HOST_PID=""
fi

echo
printf '%-6s %10s %10s %8s %10s\n' task written delivered lost duplicated
TOTAL_DELIVERED=0; TOTAL_LOST=0; TOTAL_DUP=0; STRANGERS=0
while read -r t w r d; do
  if [ "$t" = strangers ]; then STRANGERS=$w; continue; fi
  printf '%-6s %10d %10d %8d %10d\n' "$t" "$w" "$d" $((w - d)) $((r - d))
  TOTAL_DELIVERED=$((TOTAL_DELIVERED + d)); TOTAL_LOST=$((TOTAL_LOST + w - d)); TOTAL_DUP=$((TOTAL_DUP + r - d))
done < <(count_records)
printf '%-6s %10d %10d %8d %10d\n' all "$TOTAL_WRITTEN" "$TOTAL_DELIVERED" "$TOTAL_LOST" "$TOTAL_DUP"
echo
echo "lines written:     $TOTAL_WRITTEN"
echo "lines delivered:   $TOTAL_DELIVERED"
echo "lines lost:        $TOTAL_LOST"
echo "lines duplicated:  $TOTAL_DUP"
echo "records of no line: $STRANGERS"
echo "drain after the products stopped: ${DRAIN} s"
echo "host peak RSS (VmHWM): $PEAK (VmRSS at end: $RSS)"
echo "host threads:      start $START_THREADS, end $END_THREADS"
echo "host descriptors:  start $START_FDS, end $END_FDS"
echo "host exit on SIGTERM: $EXIT"
if grep -q "Exception happened" <("$BIN/harvex-log" "$HOST/log/Harvex.log" 2>/dev/null || true); then
  echo "diagnostic log: exceptions logged:"
  "$BIN/harvex-log" "$HOST/log/Harvex.log" | grep "Exception happened" | head -5
fi

[ "$HOST_DIED" = 0 ] && [ "$TOTAL_LOST" = 0 ] && [ "$EXIT" = 0 ]
