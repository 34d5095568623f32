#!/bin/sh
# examples/host.sh against a real agent: across twenty busy/idle turns, with messages and alarms
# arriving at random moments, every one is printed exactly once, and none between a "# busy"
# line (vek busy has returned) and the next "# idle" line (vek idle is about to run).
#
#   host_test.sh <vek> <host.sh>
set -eu
vek=$1
host=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KIV_HOME="$dir/home"
id=h1
messages=40
alarms=8

fail() {
  echo "FAIL: $*" >&2
  echo "--- host output" >&2
  cat "$dir/out" >&2
  echo "--- host errors" >&2
  cat "$dir/err" >&2
  exit 1
}

VEK=$vek HOST_PAUSE_MS=400 sh "$host" "$id" 20 >"$dir/out" 2>"$dir/err" &
hostpid=$!

tries=0
until "$vek" agents --json 2>/dev/null | grep -q "\"id\":\"$id\",\"running\":true"; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || fail "the agent did not start"
  sleep 0.05
done

now=$(date +%s)
k=1
while [ "$k" -le "$alarms" ]; do
  "$vek" schedule "$id" "@$((now + 1 + k % 3))" "alarm $k" >/dev/null
  k=$((k + 1))
done
k=1
while [ "$k" -le "$messages" ]; do
  "$vek" send "$id" "message $k" --from tester
  sleep "$(awk -v seed="$k$(date +%N)" 'BEGIN { srand(seed % 2147483647); printf "%.3f", rand() * 0.06 }')"
  k=$((k + 1))
done
# Everything was sent while the host still had turns to go; otherwise the run proves nothing.
kill -0 "$hostpid" 2>/dev/null || fail "the host ended before every message was sent"
wait "$hostpid" || fail "the host failed"

# Each of the first <count> events of a kind ("message" or "alarm") printed exactly once.
printed_once() {
  k=1
  while [ "$k" -le "$2" ]; do
    n=$(grep -c "^<EVENT type=\"$3\" .*>$1 $k</EVENT>\$" "$dir/out" || true)
    [ "$n" = 1 ] || fail "$1 $k printed $n times"
    k=$((k + 1))
  done
}
printed_once message "$messages" msg
printed_once alarm "$alarms" alarm
awk '
  /^# busy$/ { busy = 1; turns++; next }
  /^# idle$/ { busy = 0; next }
  /^<EVENT / { if (busy) { print "printed while busy: " $0; bad = 1 } ; next }
  { print "unexpected line: " $0; bad = 1 }
  END { if (turns != 20) { print "turns: " turns; bad = 1 } ; exit bad }
' "$dir/out" >&2 || fail "the output breaks the busy rule"
echo "host example: $messages messages and $alarms alarms, each printed once, none while busy"
