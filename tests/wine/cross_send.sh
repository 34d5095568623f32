#!/usr/bin/env bash
# A Linux agent and a Windows agent (under Wine) in one home, both with ids outside ASCII:
# each sends to the other, the Windows agent fires an alarm, and a .stop marker ends each.
# Usage: cross_send.sh <linux vek> <windows vek.exe>
set -euo pipefail
linux_vek=$(realpath "$1")
win_vek=$(realpath "$2")
root=$(mktemp -d /tmp/kiv-cross.XXXXXX)
home=$root/home
mkdir -m 700 "$home"
win_home=$(winepath -w "$home")
win_root=$(winepath -w "$root")
id_win="окно-é☕"
id_lin="линукс-ü"
win_pid=
lin_pid=
cleanup() {
  [ -n "$win_pid" ] && kill "$win_pid" 2>/dev/null
  [ -n "$lin_pid" ] && kill "$lin_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "cross_send: $*" >&2
  for f in "$root"/*.out "$root"/*.err; do echo "--- $f" >&2; cat "$f" >&2 || true; done
  exit 1
}
# Waits up to 20 s for a file to exist, or for a file to hold a text.
wait_for() {
  for _ in $(seq 200); do
    if [ $# -eq 1 ]; then [ -e "$1" ] && return 0
    else grep -qF -- "$2" "$1" 2>/dev/null && return 0; fi
    sleep 0.1
  done
  fail "gave up waiting for ${2:-$1}"
}
on_linux() { KIV_HOME=$home HOME=$root USERPROFILE=$root "$linux_vek" "$@"; }
on_windows() { KIV_HOME=$win_home HOME=$win_root USERPROFILE=$win_root wine "$win_vek" "$@"; }

on_windows poll "$id_win" --interval-ms 100 >"$root/win.out" 2>"$root/win.err" &
win_pid=$!
wait_for "$home/vekery/$id_win/.idle-ready"
on_linux poll "$id_lin" --interval-ms 100 >"$root/lin.out" 2>"$root/lin.err" &
lin_pid=$!
wait_for "$home/vekery/$id_lin/.idle-ready"

on_linux send "$id_win" "grüße von linux ✉" --from "$id_lin" || fail "linux send exited $?"
wait_for "$root/win.out" "<EVENT type=\"msg\" from=\"$id_lin\">grüße von linux ✉</EVENT>"
on_windows send "$id_lin" "zurück von windows ☕" --from "$id_win" || fail "windows send exited $?"
wait_for "$root/lin.out" "<EVENT type=\"msg\" from=\"$id_win\">zurück von windows ☕</EVENT>"
on_windows schedule "$id_win" +0 "wecker ☕ 𝄞" || fail "windows schedule exited $?"
wait_for "$root/win.out" ">wecker ☕ 𝄞</EVENT>"

touch "$home/vekery/$id_win/.stop" "$home/vekery/$id_lin/.stop"
wait "$win_pid" || fail "the Windows agent ended with $?"
win_pid=
wait "$lin_pid" || fail "the Linux agent ended with $?"
lin_pid=
grep -qF "TERMINATED:$id_win" "$root/win.err" || fail "no TERMINATED line from the Windows agent"
echo "cross_send: passed"
