#!/usr/bin/env bash
# Runs the concurrent part of the test suite under ThreadSanitizer and fails on any race report,
# from the test process or from a host process a test starts.
#
#   scripts/tsan.sh [ctest regex]
#   TSAN_BUILD   build directory (default build-tsan)
#   TSAN_TESTS   the tests to run, a ctest regex (the argument wins); default below
#
# The default set is every test where module threads meet: the registry store under contention
# (threads and a second process), the reference channel's delivery thread and concurrent writes,
# the policy callback replacing several collectors (policy churn), the collector's lifecycle
# (stop during a pass, release while a thread still reads), the real host with a policy and with
# two collectors uploading at once, and the policy-churn and channel-fault tests.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${TSAN_BUILD:-build-tsan}
DEFAULT_TESTS='^(ForwarderTest\.|RegistryKeyTest\.(SixteenThreadsSaveAndReadAtOnce|SecondProcessWritesAtTheSameTime)|RegistryKeyBatchTest\.[A-Za-z]*ManyThreads|TavrixChannelTest\.|CallbackTest\.|CollectThread\.|CollectCycle\.AStop|E2ECollect\.TwoTasksDeliverBothProductsInFull|Host\.AppliesAPolicyDroppedIntoTheChannelAndExitsCleanly|ChannelFault\.RefusedWritesHoldTheCursorUntilTheChannelAcceptsAgain|Reliability[A-Za-z]*\.[A-Za-z]*Churn|.*PolicyChurn)'
TESTS=${1:-${TSAN_TESTS:-$DEFAULT_TESTS}}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVEX_TSAN=ON -DHARVEX_BENCH=OFF > /dev/null
cmake --build "$BUILD" -j "$(nproc)"

reports="$PWD/$BUILD/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every process (tests and the hosts they start) writes its reports to a file of its own;
# halt_on_error makes the first race fail the process that found it.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 log_path=$reports/report suppressions=$PWD/tests/tsan.supp"

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -R "$TESTS") || status=$?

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
