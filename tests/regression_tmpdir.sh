#!/bin/sh
# The alarm regression suite with TMPDIR naming a folder that does not exist yet: the test root
# is made with its parents, both tests pass, and nothing is left in it afterwards.
#
#   regression_tmpdir.sh <mid_iteration_alarm>
set -u
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tmp="$scratch/missing/deeper"
TMPDIR=$tmp "$1" --gtest_also_run_disabled_tests || exit 1
left=$(ls -A "$tmp" 2>/dev/null)
if [ -n "$left" ]; then
  echo "left behind in $tmp:" >&2
  ls -laR "$tmp" >&2
  exit 1
fi
echo "regression suite: passed with TMPDIR missing, nothing left behind"
