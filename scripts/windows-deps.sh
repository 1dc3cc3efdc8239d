#!/usr/bin/env bash
# Builds the dependency sysroot for the 32-bit Windows build: installs the MinGW-w64 toolchain
# from Debian if it is missing, fetches the Debian source packages of jsoncpp, SQLite, log4cplus,
# POCO, GoogleTest, Google Benchmark and OpenSSL, and cross-builds them as static i686 libraries
# (OpenSSL with its own build, the others with cmake/mingw-i686.cmake).
# The sysroot is cached outside the build tree under a name made from the source versions and
# this recipe, so a second run finds it and builds nothing. Prints the sysroot's path last.
#
#   scripts/windows-deps.sh            cache under /var/cache/harvex
#   HARVEX_CACHE=/somewhere scripts/windows-deps.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
toolchain="$here/cmake/mingw-i686.cmake"
cache="${HARVEX_CACHE:-/var/cache/harvex}"
jobs="${JOBS:-8}"
[ "$jobs" -gt 8 ] && jobs=8
triple=i686-w64-mingw32

log() { echo "windows-deps: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# --- 1. the toolchain and the tools the recipe runs -------------------------------------------
packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev  # compilers, windres, windmc
  cmake make
  dpkg-dev      # dpkg-source, to unpack the source packages
  gcc tcl       # SQLite's amalgamation is generated natively (its generator is a Tcl script)
  file          # the smoke check's look at the result
  perl patch    # OpenSSL's Configure; one of Debian's OpenSSL patches is taken back
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# --- 2. the source packages --------------------------------------------------------------------
# Debian ships no MinGW builds of these, only their sources; deb-src is enabled beside deb.
sources_list=/etc/apt/sources.list.d/debian.sources
if [ -f "$sources_list" ] && grep -q '^Types: deb$' "$sources_list"; then
  log "enabling deb-src in $sources_list"
  as_root sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources_list"
  apt_get update -qq
fi
if ! apt-cache showsrc poco >/dev/null 2>&1 || [ -z "$(apt-cache showsrc poco 2>/dev/null)" ]; then
  apt_get update -qq
fi

as_root mkdir -p "$cache/src"
as_root chown "$(id -u):$(id -g)" "$cache" "$cache/src"
# jsoncpp's source package is found through its binary package's name.
(cd "$cache/src" && apt-get source --download-only -qq libjsoncpp-dev sqlite3 log4cplus poco googletest benchmark >&2)

# OpenSSL: the newest version the archive lists (bookworm-security before bookworm) whose files
# can be fetched; a mirror sometimes lists a version whose files are not there yet or any more.
openssl_dsc=""
for version in $(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -V -r -u); do
  if (cd "$cache/src" && apt-get source --download-only -qq "openssl=$version" >&2); then
    openssl_dsc="$cache/src/openssl_${version#*:}.dsc"
    break
  fi
  log "openssl $version cannot be fetched; trying the next older version"
done
[ -n "$openssl_dsc" ] && [ -f "$openssl_dsc" ] || { log "no version of openssl's source package can be fetched"; exit 1; }

dsc_of() {  # newest .dsc of a source package in the download directory
  ls -1 "$cache/src/$1"_*.dsc | sort -V | tail -n 1
}
dscs=("$(dsc_of libjsoncpp)" "$(dsc_of sqlite3)" "$(dsc_of log4cplus)" "$(dsc_of poco)" "$(dsc_of googletest)" "$(dsc_of benchmark)"
      "$openssl_dsc")

# The key: the exact source versions (each .dsc names its version and its files' checksums),
# the toolchain file and this recipe up to the smoke check.
key="$( (cat "${dscs[@]}" "$toolchain"; sed '/^# --- 3\./q' "${BASH_SOURCE[0]}") | sha256sum | cut -c1-12)"
sysroot="$cache/mingw-sysroot-$key"

exec 9>"$cache/.windows-deps.lock"
flock 9

if [ -f "$sysroot/.complete" ]; then
  log "sysroot up to date: $sysroot"
else
  started=$SECONDS
  work="$cache/work-$key"
  # Installed in place, since pkg-config files and some CMake files keep the prefix they were
  # installed to; the sysroot counts only once .complete is written, and under the lock any other
  # sysroot without it was left by an interrupted run.
  stage="$sysroot"
  for d in "$cache"/mingw-sysroot-*; do
    if [ -d "$d" ] && [ ! -f "$d/.complete" ]; then rm -rf "$d"; fi
  done
  rm -rf "$cache"/work-*
  mkdir -p "$work" "$stage"

  unpack() {  # unpack <dsc> <dir>: the Debian source with Debian's patches applied
    dpkg-source --no-check -x "$1" "$work/$2" >/dev/null
  }

  cmake_build() {  # cmake_build <source dir> <options...>
    local src="$1"; shift
    cmake -S "$src" -B "$src/build-mingw" -G "Unix Makefiles" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHARVEX_MINGW_SYSROOT="$stage" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib \
      -DBUILD_SHARED_LIBS=OFF "$@" >"$src.configure.log" 2>&1 \
      || { tail -n 40 "$src.configure.log" >&2; return 1; }
    cmake --build "$src/build-mingw" -j "$jobs" >"$src.build.log" 2>&1 \
      || { grep -m 20 -B 2 -A 8 'error' "$src.build.log" >&2 || tail -n 40 "$src.build.log" >&2; return 1; }
    cmake --install "$src/build-mingw" >"$src.install.log" 2>&1 \
      || { tail -n 40 "$src.install.log" >&2; return 1; }
  }

  # SQLite: its configure --host cannot cross-build (it compiles and runs mksourceid for the target),
  # so the amalgamation is generated natively and sqlite3.c compiled with the cross compiler.
  log "sqlite3"
  unpack "$(dsc_of sqlite3)" sqlite3
  (cd "$work/sqlite3" && mkdir -p native && cd native \
    && ../configure --disable-tcl >"$work/sqlite3.configure.log" 2>&1 \
    && make -j "$jobs" sqlite3.c >"$work/sqlite3.amalgamation.log" 2>&1) \
    || { tail -n 40 "$work"/sqlite3.*.log >&2; exit 1; }
  (cd "$work/sqlite3/native" \
    && $triple-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 \
         -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -DSQLITE_OMIT_LOAD_EXTENSION=1 -c sqlite3.c -o sqlite3.o \
    && $triple-ar rcs libsqlite3.a sqlite3.o \
    && mkdir -p "$stage/include" "$stage/lib/pkgconfig" \
    && cp sqlite3.h ../src/sqlite3ext.h "$stage/include/" \
    && cp libsqlite3.a "$stage/lib/")
  sqlite_version="$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$stage/include/sqlite3.h")"
  cat >"$stage/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine (static, i686 MinGW)
Version: $sqlite_version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF

  log "jsoncpp"
  unpack "$(dsc_of libjsoncpp)" jsoncpp
  cmake_build "$work/jsoncpp" -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF

  # log4cplus narrow: the wide build under code page 1252 stops writing at the first character it
  # cannot convert and aborts at shutdown; the narrow build writes the bytes as given.
  log "log4cplus"
  unpack "$(dsc_of log4cplus)" log4cplus
  # No thread pool (it serves only asynchronous appenders, which the module does not use): linked
  # into a DLL, its destructor joins the pool's threads in the DLL's detach, under the loader lock,
  # after the process end has already killed them, and the process never ends.
  cmake_build "$work/log4cplus" -DUNICODE=OFF -DLOG4CPLUS_BUILD_TESTING=OFF -DWITH_UNIT_TESTS=OFF \
    -DLOG4CPLUS_BUILD_LOGGINGSERVER=OFF -DLOG4CPLUS_ENABLE_DECORATED_LIBRARY_NAME=OFF \
    -DLOG4CPLUS_ENABLE_THREAD_POOL=OFF

  # POCO: only the components the module uses. Its Data/SQLite is pointed at the SQLite above: the
  # bundled copy is older and, linked statically, its sqlite3_* symbols would win over the newer ones.
  # The MinGW headers are lower case, and Windows' own file system is not.
  log "poco"
  unpack "$(dsc_of poco)" poco
  sed -i 's/<winsock2\.h>/<winsock2.h>/I; s/<iphlpapi\.h>/<iphlpapi.h>/I' "$work/poco/Foundation/include/Poco/UnWindows.h"
  sed -i 's/^if(POCO_UNBUNDLED)/if(TRUE)/; s/target_compile_definitions(DataSQLite PUBLIC/target_compile_definitions(DataSQLite PRIVATE/' \
    "$work/poco/Data/SQLite/CMakeLists.txt"
  sed -i 's/@POCO_UNBUNDLED@/TRUE/' "$work/poco/Data/SQLite/cmake/PocoDataSQLiteConfig.cmake"
  poco_off=()
  for c in ENCODINGS ENCODINGS_COMPILER MONGODB REDIS PDF NET NETSSL NETSSL_WIN CRYPTO JWT ZIP SEVENZIP \
           CPPPARSER POCODOC PAGECOMPILER PAGECOMPILER_FILE2PAGE ACTIVERECORD ACTIVERECORD_COMPILER \
           APACHECONNECTOR DATA_MYSQL DATA_POSTGRESQL DATA_ODBC TESTS; do
    poco_off+=("-DENABLE_$c=OFF")
  done
  cmake_build "$work/poco" "${poco_off[@]}" -DENABLE_FOUNDATION=ON -DENABLE_UTIL=ON -DENABLE_XML=ON \
    -DENABLE_JSON=ON -DENABLE_DATA=ON -DENABLE_DATA_SQLITE=ON -DPOCO_UNBUNDLED=OFF

  log "googletest"
  unpack "$(dsc_of googletest)" googletest
  cmake_build "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF

  # Debian's source takes its version from git, which a source package lacks: "0.0.0" tells its
  # CMake to use the project's own version.
  log "benchmark"
  unpack "$(dsc_of benchmark)" benchmark
  cmake_build "$work/benchmark" -DGIT_VERSION=0.0.0 -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF

  # OpenSSL with its own build: the mingw target, static, only the libraries and headers.
  # Debian's pic patch makes the 32-bit assembler position-independent the ELF way (GOT
  # relocations, .hidden), which a PE object cannot hold: it is taken back. No configuration file
  # is read at start (its built-in path would be a directory of this machine, which on Windows
  # anyone may be able to create) and no module or engine is ever loaded from a file.
  log "openssl"
  unpack "$openssl_dsc" openssl
  (cd "$work/openssl" \
    && patch -R -p1 -s <debian/patches/pic.patch \
    && ./Configure mingw --cross-compile-prefix=$triple- CC=gcc-posix no-shared no-tests no-module no-dso \
         no-autoload-config --prefix="$stage" --libdir=lib >"$work/openssl.configure.log" 2>&1 \
    && make -j "$jobs" build_libs >"$work/openssl.build.log" 2>&1 \
    && make install_dev >"$work/openssl.install.log" 2>&1) \
    || { tail -n 40 "$work"/openssl.*.log >&2; exit 1; }

  for d in "${dscs[@]}"; do basename "$d"; done >"$stage/SOURCES"
  touch "$stage/.complete"
  rm -rf "$work"
  log "built $sysroot in $((SECONDS - started)) s"
fi

# --- 3. smoke check: one program against every library, linked static, must be a PE32 ---------
smoke="$(mktemp -d)"
trap 'rm -rf "$smoke"' EXIT
cat >"$smoke/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(sysroot_smoke CXX)
find_package(jsoncpp CONFIG REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Util Data DataSQLite)
find_package(log4cplus CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
add_executable(smoke smoke.cpp)
target_link_libraries(smoke PRIVATE jsoncpp_static Poco::Foundation Poco::DataSQLite log4cplus::log4cplus SQLite::SQLite3
  OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
target_link_options(smoke PRIVATE -static)
# POCO's targets hand UNICODE on; log4cplus is built narrow, so its wide names would not link.
target_compile_options(smoke PRIVATE -UUNICODE -U_UNICODE)
EOF
cat >"$smoke/smoke.cpp" <<'EOF'
#include <Poco/Path.h>
#include <json/json.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <iostream>
int main() {
  Json::Value v; v["sqlite"] = sqlite3_libversion(); v["openssl"] = OpenSSL_version(OPENSSL_VERSION);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (tls == nullptr) return 1;
  SSL_CTX_free(tls);
  LOG4CPLUS_INFO(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("smoke")), LOG4CPLUS_TEXT("narrow"));
  std::cout << Poco::Path::current() << ' ' << Json::FastWriter().write(v);
  return sqlite3_libversion_number() > 0 ? 0 : 1;
}
EOF
cmake -S "$smoke" -B "$smoke/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHARVEX_MINGW_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=Release >"$smoke/configure.log" 2>&1 || { cat "$smoke/configure.log" >&2; exit 1; }
cmake --build "$smoke/build" >"$smoke/build.log" 2>&1 || { cat "$smoke/build.log" >&2; exit 1; }
kind="$(file -b "$smoke/build/smoke.exe")"
case "$kind" in
  PE32\ *Intel\ 80386*) log "smoke check: $kind" ;;
  *) log "smoke check: not a 32-bit PE: $kind"; exit 1 ;;
esac
imports="$($triple-objdump -p "$smoke/build/smoke.exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"
log "smoke check imports: $imports"
if echo "$imports" | grep -qiv -E '^((kernel32|advapi32|msvcrt|ws2_32|crypt32|iphlpapi|user32|shell32|ole32|oleaut32|rpcrt4|bcrypt|gdi32)\.dll ?)+$'; then
  log "smoke check: the program needs a DLL that is not part of Windows"; exit 1
fi

echo "$sysroot"
