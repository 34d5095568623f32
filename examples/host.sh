#!/bin/sh
# A small host, wired to a vek agent as the README's "Wiring a host" says: it starts the agent
# when its session starts, says it is busy while it works on a prompt and idle when its turn
# ends, prints every event line it reads, and stops the agent when the session ends.
#
#   host.sh <id> [turns]
#
# Each turn is a pause of up to HOST_PAUSE_MS milliseconds (default 400) busy, then one of up
# to as long idle; the last idle pause is HOST_LAST_PAUSE_MS (default 1000). VEK names the vek program
# (default: vek on the PATH). Besides the events, the output holds a line "# busy" once `vek
# busy` has returned and "# idle" right before `vek idle` runs: they go through the same pipe
# as the events, so the output shows the order in which things happened.
set -eu

id=${1:?usage: host.sh <id> [turns]}
turns=${2:-20}
vek=${VEK:-vek}
pause_ms=${HOST_PAUSE_MS:-400}
last_pause_ms=${HOST_LAST_PAUSE_MS:-1000}

dir=$(mktemp -d)
agent=
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A random pause of up to $1 milliseconds.
pause() {
  sleep "$(awk -v max="$1" -v seed="$$$(date +%N)" \
    'BEGIN { srand(seed % 2147483647); printf "%.3f", rand() * max / 1000 }')"
}

# The session starts. The agent's events arrive on its standard output, one UTF-8 line each;
# a reader prints them as they come. Its status lines (READY, TERMINATED, warnings) go to
# standard error.
mkfifo "$dir/events"
while IFS= read -r line; do printf '%s\n' "$line"; done <"$dir/events" &
reader=$!
exec 3>"$dir/events"
"$vek" poll "$id" >&3 2>"$dir/status" &
agent=$!

# Ready once it says READY (or gone, if it could not start).
tries=0
until grep -q "READY:$id" "$dir/status" 2>/dev/null; do
  if ! kill -0 "$agent" 2>/dev/null || [ "$tries" -ge 300 ]; then
    cat "$dir/status" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done

turn=0
while [ "$turn" -lt "$turns" ]; do
  # The user hands the assistant a prompt: nothing is printed until the turn ends.
  "$vek" busy "$id"
  echo "# busy" >&3
  pause "$pause_ms"
  # The assistant finished its turn: what waited is printed now, and each new event at once.
  echo "# idle" >&3
  "$vek" idle "$id"
  turn=$((turn + 1))
  if [ "$turn" -lt "$turns" ]; then pause "$pause_ms"; else sleep "$(awk -v ms="$last_pause_ms" 'BEGIN { printf "%.3f", ms / 1000 }')"; fi
done

# The session ends.
"$vek" stop "$id" >/dev/null
wait "$agent" || true
agent=
exec 3>&-
wait "$reader"
