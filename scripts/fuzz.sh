#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time from its seed corpus.
# Fails on any finding; the input that caused it is left in <build>/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   FUZZ_SECONDS   seconds per target (default 60; the first argument wins)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   JOBS           parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

SECONDS_PER_TARGET=${1:-${FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
BUILD=${FUZZ_BUILD:-build-fuzz}
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(policy_tasks report_record policy_envelope record_path relp_answers)

# The fuzzer runtime comes with clang's compiler-rt package.
if ! command -v clang++ > /dev/null; then
  echo "fuzz: clang++ is not installed" >&2
  exit 1
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer,address - -o /dev/null 2> /dev/null; then
  echo "fuzz: installing the libFuzzer runtime (libclang-rt-14-dev)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends libclang-rt-14-dev
fi

# A build directory once configured from fuzz/ alone (as the fuzz targets were built before
# they joined the project) cannot be configured from the top; its cache is dropped.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$BUILD/CMakeCache.txt"; then
  echo "fuzz: $BUILD was configured from another source directory; configuring it afresh"
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
cmake -S . -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHARVEX_FUZZ=ON -DHARVEX_BENCH=OFF \
  > /dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in "${TARGETS[@]}"; do
  seeds="fuzz/corpus/$target"
  # New inputs go to a scratch corpus, never into the seeds kept in the repository.
  work="$BUILD/corpus/$target"
  artifacts="$BUILD/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  # The record path builds lines of up to 2 MiB and records of up to 64 MiB: any single
  # allocation larger than that is a record (or buffer) the caps should have stopped.
  extra=()
  [ "$target" = record_path ] && extra=(-malloc_limit_mb=96)
  echo "== fuzz $target for ${SECONDS_PER_TARGET}s"
  if "$BUILD/$target" "$work" "$seeds" \
       -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=16384 "${extra[@]}" \
       -artifact_prefix="$artifacts/" -print_final_stats=1 > "$BUILD/$target.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$BUILD/$target.log" || true
  else
    echo "-- FINDING in $target (log: $BUILD/$target.log, input in $artifacts/)"
    grep -E 'FINDING|ERROR: (AddressSanitizer|libFuzzer)|runtime error|SUMMARY' "$BUILD/$target.log" | head -20 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
