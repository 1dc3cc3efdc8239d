#!/usr/bin/env bash
# Runs Windows tests under Wine with a terminal for their console, which Ctrl+C and Ctrl+Break
# need, and fails when one failed or was skipped for want of a console.
#
#   UnderTerminal.sh <build dir> <gtest filter>
set -euo pipefail
build="$(cd "$1" && pwd)"
filter="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
report="$build/under-terminal-$$.xml"
trap 'rm -f "$report"' EXIT
# The terminal's output is a console's screen, drawn with escape sequences: the verdict is read
# from gtest's report instead.
script -qec "'$here/scripts/wine-run.sh' '$build' '$build/tests/harvex-tests.exe' --gtest_filter='$filter' \
  --gtest_output=xml:Z:$report" /dev/null >/dev/null
cat "$report"
grep -q 'tests="[1-9]' "$report"
! grep -q '<failure\|<skipped\|result="skipped"' "$report"
