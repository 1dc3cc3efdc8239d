#!/usr/bin/env bash
# Runs the concurrent part of the test suite under ThreadSanitizer and fails on any race report,
# from the test process or from a host process a test starts.
#
#   scripts/tsan.sh [ctest regex]
#   TSAN_BUILD   build directory (default build-tsan)
#   TSAN_TESTS   the tests to run, a ctest regex (the argument wins); default: every test labelled
#                "concurrent" (tests/CMakeLists.txt says which those are and why)
#   JOBS         parallel build and test jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TSAN_BUILD:-build-tsan}
JOBS=${JOBS:-$(nproc)}
REGEX=${1:-${TSAN_TESTS:-}}
if [ -n "$REGEX" ]; then
  SELECT=(-R "$REGEX")
else
  SELECT=(-L '^concurrent$')
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVEX_TSAN=ON -DHARVEX_BENCH=OFF > /dev/null
cmake --build "$BUILD" -j "$JOBS"

reports="$PWD/$BUILD/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every process (tests and the hosts they start) writes its reports to a file of its own;
# halt_on_error makes the first race fail the process that found it.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 log_path=$reports/report suppressions=$PWD/tests/tsan.supp"

# A selection that matches nothing is an error, not a clean run.
status=0
(cd "$BUILD" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 600 "${SELECT[@]}") || status=$?

shopt -s nullglob
found=("$reports"/report*)
if [ ${#found[@]} -gt 0 ]; then
  echo "tsan: ${#found[@]} report file(s):" >&2
  for report in "${found[@]}"; do
    echo "--- $report" >&2
    grep -E '^(WARNING|SUMMARY): ThreadSanitizer' "$report" >&2 || head -20 "$report" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "tsan: tests failed (status $status)" >&2
  exit "$status"
fi
echo "tsan: clean"
