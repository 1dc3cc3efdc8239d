#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(
  cmake g++ make       # the build
  liblog4cplus-dev     # the module's diagnostic log
  libpoco-dev          # the module's threads, events, files, strings and text conversion
  libjsoncpp-dev       # policies (module, channel, tools) and the channel's tavrix.json
  libsqlite3-dev       # the registry store (registry.db)
  libgtest-dev         # the tests
  libbenchmark-dev     # bench/: optional for a plain cmake, but the Makefile asks for the benchmarks
  sqlite3              # the SQLite shell, to look into registry.db by hand; nothing here runs it
  libssl-dev           # forwarding over TLS
  rsyslog              # the forwarder's tests talk to a real rsyslogd, which each test starts itself
  rsyslog-openssl      # its TLS driver, for the TLS forwarding tests
  rsyslog-relp         # its imrelp, for the RELP forwarding tests
  openssl              # the TLS tests make their certificates with it
  lintian              # scripts/package-test.sh checks the Debian package with it
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
