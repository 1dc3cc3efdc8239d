#!/usr/bin/env bash
# Installs Wine (32-bit and 64-bit) from Debian if it is missing, to run the 32-bit Windows
# build's programs and tests. wine32 is an i386 package: the i386 architecture is added, and
# installing it may upgrade amd64 libraries to the exact versions of their i386 twins, which
# apt is allowed to do here.
set -euo pipefail

log() { echo "wine-deps: $*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if installed wine && installed wine32:i386 && installed wine64; then
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture"
  as_root dpkg --add-architecture i386
fi
log "installing wine, wine32:i386, wine64"
apt_get update -qq
apt_get install -y -qq --no-install-recommends --allow-downgrades wine wine32:i386 wine64 >&2
