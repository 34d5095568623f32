#!/usr/bin/env bash
# One home used by a Linux vek and a Windows vek.exe (under Wine) at once, under the same ids:
# the locks of each build hold the other back.
#   duplicate  a second agent of an id is refused, whichever build runs the first
#   fresh      --fresh takes an id over from an agent of the other build, and says so
#   schedules  60 Linux and 40 Windows schedules at once: every one is kept
#   firing     an agent firing while the other build schedules: each alarm printed once
#   busy       `vek busy` from one build holds the other build's agent
#   stop       `vek stop` from one build stops the other build's agents, which take the request
#              at once
# Usage: shared_home.sh <linux vek> <windows vek.exe> [case...]   (default: every case)
set -uo pipefail
linux_vek=$(realpath "$1")
win_vek=$(realpath "$2")
shift 2
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(duplicate fresh schedules firing busy stop)

root=$(mktemp -d /tmp/kiv-shared.XXXXXX)
home=$root/home
mkdir -m 700 "$home"
win_home=$(winepath -w "$home")
win_root=$(winepath -w "$root")
# Every process a case starts in the background, ended (by pid) when the script ends.
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
# One Wine server for every run, started here with no pipe of ours (see run-wine-tests).
wineserver -p 60 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

on_linux() { KIV_HOME=$home HOME=$root USERPROFILE=$root "$linux_vek" "$@"; }
on_windows() { KIV_HOME=$win_home HOME=$win_root USERPROFILE=$win_root wine "$win_vek" "$@"; }
# "on_linux" or "on_windows", and the other one.
other() { [ "$1" = on_linux ] && echo on_windows || echo on_linux; }
side() { [ "$1" = on_linux ] && echo linux || echo windows; }

failures=()
case_failed=
fail() {
  echo "shared_home: $current: $*" >&2
  case_failed=1
}
# Waits up to `secs` for a command to succeed; false when it never did.
within() {
  local secs=$1
  shift
  local until=$((SECONDS + secs))
  while ! "$@"; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.1
  done
}
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
exists() { [ -e "$1" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
perch() { echo "$home/vekery/$1"; }
# The pid an agent's record names.
record_pid() { grep -o '"pid":[0-9]*' "$(perch "$1")/info.json" | head -1 | cut -d: -f2; }

# Starts an agent in the background: start_agent <side> <id> <name> [poll options...]; its pid
# in $agent_pid, its output in $root/<name>.out and .err.
start_agent() {
  local on=$1 id=$2 name=$3
  shift 3
  $on poll "$id" --interval-ms 100 "$@" >"$root/$name.out" 2>"$root/$name.err" </dev/null &
  agent_pid=$!
  started+=("$agent_pid")
}
# Waits (bounded) for an agent's end; its exit code in $ended_with, or "running".
wait_end() {
  ended_with=running
  if within "${2:-30}" gone "$1"; then
    wait "$1"
    ended_with=$?
  fi
}
# Asks an agent to stop through its marker and waits for its end.
stop_agent() {
  local id=$1 pid=$2
  touch "$(perch "$id")/.stop"
  wait_end "$pid"
  [ "$ended_with" = 0 ] || fail "agent $id (pid $pid) ended with $ended_with after .stop"
  kill "$pid" 2>/dev/null
}
show() {
  for f in "$@"; do
    echo "--- $f" >&2
    head -c 4000 "$f" >&2 || true
  done
}

# A second agent of one id is refused, whichever build runs the first, and the line names the
# first one's pid as its record gives it. The first runs on.
case_duplicate() {
  for first in on_linux on_windows; do
    local second id pid
    second=$(other $first)
    id="dup-$(side $first)-é"
    start_agent $first "$id" first
    pid=$agent_pid
    within 30 exists "$(perch "$id")/.idle-ready" || {
      fail "the $(side $first) agent did not start"
      show "$root/first.err"
      return
    }
    start_agent "$second" "$id" second
    local dup=$agent_pid
    wait_end "$dup"
    if [ "$ended_with" != 1 ]; then
      fail "a $(side "$second") agent of $id held by a $(side $first) agent: exit $ended_with"
      show "$root/second.err"
      kill "$dup" 2>/dev/null
    fi
    has "$root/second.err" "DUPLICATE:$id already has an active listener (pid $(record_pid "$id"))" ||
      { fail "no DUPLICATE line naming pid $(record_pid "$id")"; show "$root/second.err"; }
    gone "$pid" && fail "the $(side $first) agent ended when the second one started"
    stop_agent "$id" "$pid"
  done
}

# --fresh from the other build: the running agent stops in order (TERMINATED), the new one
# says TAKEOVER with the old one's pid, and runs.
case_fresh() {
  for first in on_linux on_windows; do
    local second id pid old_pid
    second=$(other $first)
    id="fresh-$(side $first)-☕"
    start_agent $first "$id" first
    pid=$agent_pid
    within 30 exists "$(perch "$id")/.idle-ready" || {
      fail "the $(side $first) agent did not start"
      return
    }
    old_pid=$(record_pid "$id")
    start_agent "$second" "$id" second --fresh
    local fresh=$agent_pid
    wait_end "$pid"
    [ "$ended_with" = 0 ] || fail "the $(side $first) agent ended with $ended_with, not 0"
    has "$root/first.err" "TERMINATED:$id" || fail "the $(side $first) agent was not stopped"
    within 30 has "$root/second.err" "TAKEOVER:$id the agent that ran it (pid $old_pid) stopped" ||
      fail "no TAKEOVER line naming pid $old_pid from the $(side "$second") agent"
    within 30 exists "$(perch "$id")/.idle-ready" || fail "the fresh agent is not ready"
    gone "$fresh" && fail "the fresh agent ended"
    [ -n "$case_failed" ] && show "$root/first.err" "$root/second.err"
    stop_agent "$id" "$fresh"
  done
}

# 60 Linux and 40 Windows schedules to one id at once: each says it is written, and the pulse
# file holds all 100. The 40 Windows ones start together; the Linux ones, six at a time, once
# the first Windows one is in the file, so that the two builds' writes meet.
case_schedules() {
  local id=sched-ü pids=() i s pid
  mkdir -p "$root/sched"
  # One schedule; its exit code in sched/<message>.rc.
  schedule() {
    local code=0
    $1 schedule "$id" +3600 "$2" >/dev/null 2>"$root/sched/$2.err" </dev/null || code=$?
    echo $code >"$root/sched/$2.rc"
  }
  for i in $(seq 40); do
    schedule on_windows "w-$i" &
    pids+=($!)
  done
  within 60 has "$home/pulses/$id.json" '"w-' || fail "no Windows schedule was written"
  for s in $(seq 0 5); do
    (for i in $(seq $((s * 10 + 1)) $((s * 10 + 10))); do schedule on_linux "l-$i"; done) &
    pids+=($!)
  done
  started+=("${pids[@]}")
  for pid in "${pids[@]}"; do within 120 gone "$pid" || fail "schedules still running after 120 s"; done
  local said kept
  said=$(grep -lx 0 "$root"/sched/*.rc | wc -l)
  kept=$(grep -oE '"[wl]-[0-9]+"' "$home/pulses/$id.json" | sort -u | wc -l)
  [ "$said" = 100 ] || { fail "$said of 100 schedules said written"; cat "$root"/sched/*.err >&2; }
  [ "$kept" = 100 ] || fail "$kept of 100 schedules are in the pulse file"
}

# An agent of one build fires alarms that the other build schedules meanwhile, three at a
# time: each is printed once, none is lost.
case_firing() {
  for first in on_linux on_windows; do
    local second id pid n=30 i
    second=$(other $first)
    id="fire-$(side $first)"
    start_agent $first "$id" agent
    pid=$agent_pid
    within 30 exists "$(perch "$id")/.idle-ready" || {
      fail "the $(side $first) agent did not start"
      return
    }
    for stream in 0 1 2; do
      (for i in $(seq $stream 3 $((n - 1))); do $second schedule "$id" +0 "alarm-$i-" </dev/null >/dev/null 2>&1; done) &
      started+=($!)
    done
    printed() {
      local i
      for i in $(seq 0 $((n - 1))); do has "$root/agent.out" ">alarm-$i-</EVENT>" || return 1; done
    }
    within 120 printed || fail "not every alarm was printed within 120 s"
    stop_agent "$id" "$pid"
    for i in $(seq 0 $((n - 1))); do
      local times
      times=$(grep -cF ">alarm-$i-</EVENT>" "$root/agent.out")
      [ "$times" = 1 ] || fail "alarm-$i- printed $times times by the $(side $first) agent"
    done
  done
}

# An agent of one build prints a batch of big messages to a reader that takes them slowly;
# `vek busy` from the other build returns only when the batch has ended: what the reader gets
# after that is only what the pipe held (a few lines).
case_busy() {
  local body
  body=$(head -c 16384 /dev/zero | tr '\0' 'x')
  for first in on_linux on_windows; do
    local second id n=60 i
    second=$(other $first)
    id="busy-$(side $first)"
    : >"$root/read.out"
    rm -f "$root/agent.pipe"
    mkfifo "$root/agent.pipe"
    # The reader: one line every 40 ms.
    (
      exec 9<> <(:)
      while IFS= read -r line; do
        printf '%s\n' "${line:0:40}" >>"$root/read.out"
        read -r -t 0.04 -u 9 || true
      done
    ) <"$root/agent.pipe" &
    started+=($!)
    $first poll "$id" --interval-ms 100 >"$root/agent.pipe" 2>"$root/agent.err" </dev/null &
    local pid=$!
    started+=($pid)
    within 30 exists "$(perch "$id")/.idle-ready" || {
      fail "the $(side $first) agent did not start"
      show "$root/agent.err"
      return
    }
    $first busy "$id" </dev/null || fail "vek busy exited $?"
    for i in $(seq $n); do
      on_linux send "$id" "$i-$body" </dev/null || fail "send $i exited $?"
    done
    $first idle "$id" </dev/null
    lines() { wc -l <"$root/read.out"; }
    at_least() { [ "$(lines)" -ge "$1" ]; }
    within 30 at_least 3 || fail "the batch did not begin"
    $second busy "$id" </dev/null || fail "vek busy from $(side "$second") exited $?"
    local at_busy
    at_busy=$(lines)
    within 60 at_least $n || fail "only $(lines) of $n lines came"
    local after=$(($(lines) - at_busy))
    [ $after -le 5 ] ||
      fail "the $(side $first) agent printed $after of $n lines after vek busy from $(side "$second") returned"
    stop_agent "$id" "$pid"
  done
}

# `vek stop` of an agent of the other build: the agent removes the request the moment it
# appears, maybe before the stopper has looked at what it made; that is a stop asked. Five
# agents stopped at once, four times over, in each direction.
case_stop() {
  for first in on_linux on_windows; do
    local second round k pids
    second=$(other $first)
    for round in 1 2 3 4; do
      pids=()
      for k in 1 2 3 4 5; do
        start_agent $first "stop-$(side $first)-$round-$k" "agent-$k"
        pids+=("$agent_pid")
      done
      for k in 1 2 3 4 5; do
        within 30 exists "$(perch "stop-$(side $first)-$round-$k")/.idle-ready" || {
          fail "the $(side $first) agent $k did not start"
          return
        }
      done
      for k in 1 2 3 4 5; do
        (
          code=0
          $second stop "stop-$(side $first)-$round-$k" >"$root/stop-$k.out" 2>"$root/stop-$k.err" \
            </dev/null || code=$?
          echo $code >"$root/stop-$k.rc"
        ) &
      done
      wait_stops() { [ "$(cat "$root"/stop-?.rc 2>/dev/null | wc -l)" -ge 5 ]; }
      within 60 wait_stops || fail "vek stop from $(side "$second") did not end within 60 s"
      for k in 1 2 3 4 5; do
        local id="stop-$(side $first)-$round-$k"
        [ "$(cat "$root/stop-$k.rc")" = 0 ] && has "$root/stop-$k.out" "stopped $id" || {
          fail "vek stop from $(side "$second") of $id: exit $(cat "$root/stop-$k.rc")"
          show "$root/stop-$k.err"
        }
        wait_end "${pids[$((k - 1))]}"
        [ "$ended_with" = 0 ] || fail "the $(side $first) agent $id ended with $ended_with"
      done
      rm -f "$root"/stop-?.rc
    done
  done
}

for current in "${cases[@]}"; do
  case_failed=
  echo "== shared_home: $current" >&2
  "case_$current"
  if [ -n "$case_failed" ]; then failures+=("$current"); else echo "shared_home: $current: passed"; fi
done
if [ ${#failures[@]} -ne 0 ]; then
  echo "shared_home: failed: ${failures[*]}" >&2
  exit 1
fi
echo "shared_home: passed"
