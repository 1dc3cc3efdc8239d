#!/usr/bin/env bash
# Installs what bench/e2e, its --peers and its --perf need, only what is missing: perl, rsyslog
# and linux-perf from Debian, and syslog-ng unpacked into a scratch directory (Debian's rsyslog
# and syslog-ng-core packages conflict, so only one of them can be installed). Not used by the
# build, the tests or CI. Prints where the peers are at the end.
#
#   PEERS_DIR   where syslog-ng is unpacked (default /var/tmp/harvex-bench/peers)
set -euo pipefail
PEERS_DIR=${PEERS_DIR:-/var/tmp/harvex-bench/peers}
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# syslog-ng-core's own libraries; installing them conflicts with nothing.
SYSLOG_NG_LIBS=(libivykis0 libnet1 libjson-c5 libpcre3 libwrap0 libglib2.0-0 libcap2 libssl3)
wanted=(perl rsyslog linux-perf "${SYSLOG_NG_LIBS[@]}")
missing=()
for p in "${wanted[@]}"; do installed "$p" || missing+=("$p"); done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  updated=1
  # bench/e2e starts rsyslogd itself, with its own configuration and pid file.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

SYSLOG_NG="$PEERS_DIR/syslog-ng/usr/sbin/syslog-ng"
if [ ! -x "$SYSLOG_NG" ]; then
  [ "$updated" = 1 ] || apt-get update -qq
  mkdir -p "$PEERS_DIR/download"
  rm -f "$PEERS_DIR"/download/syslog-ng-core_*.deb
  (cd "$PEERS_DIR/download" && apt-get download syslog-ng-core)
  rm -rf "$PEERS_DIR/syslog-ng"
  dpkg -x "$PEERS_DIR"/download/syslog-ng-core_*.deb "$PEERS_DIR/syslog-ng"
fi
echo "rsyslogd:  $(command -v rsyslogd)"
echo "syslog-ng: $SYSLOG_NG"
