#!/usr/bin/env bash
# The time words and calendar repeats of `vek.exe schedule --dry-run` under Wine against the
# Linux vek's, in zones with daylight saving and with a quarter- or half-hour offset; Wine takes
# the Windows zone from TZ. A fixed "now" (a Saturday before Berlin's spring change) keeps both
# runs on the same instant.
# Usage: time_words.sh <linux vek> <windows vek.exe>
set -euo pipefail
linux_vek=$(realpath "$1")
win_vek=$(realpath "$2")
home=$(mktemp -d /tmp/kiv-words.XXXXXX)
# One Wine server and its services for every run, started here with no pipe of ours: a service
# that inherited a run's output would hold it open, and the run would never end.
wineserver -p 60 || true  # one may run already (2)
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'rm -rf "$home"; wineserver -k 2>/dev/null || true' EXIT
# A dry run makes nothing; a home that is not there proves it. Each side names it in its own
# form: a path without a drive is not an absolute one to vek.exe.
export KIV_HOME=$home/none
win_home=$(winepath -w "$home/none")
now=1774695600  # 2026-03-28T11:00:00Z
cases=(
  "13:00" "02:30" "9am" "6:30pm" "12am" "today 18:00" "tomorrow" "tomorrow 9:00" "sun 02:30"
  "mon 6:30pm" "friday" "2026-03-29" "2026-03-29 03:00" "2026-03-29 12:00:30.5 +0100"
  "now + 2 hours" "+1w" "+90min" "+1h 30m" "!2026-10-25 02:30"
  "noon" "midnight" "teatime" "tomorrow noon" "fri teatime" "9am tomorrow" "9 am tomorrow"
  "tomorrow 9am" "18:00 fri" "fri 18:00" "6pm today" "noon today|--allow-past" "Dec 24" "24 Dec"
  "Dec 24 2027" "24 Dec 2027" "december 24" "Dec 24, 2027" "Dec 24 6pm" "6pm Dec 24"
  "Dec 24 2027 18:00" "mar 28" "jul 4 noon" "Feb 29" "2026-12-24 6pm" "6pm 2026-12-24"
  "2026-12-24 noon" "now + 1 month" "+2 months" "now + 1 year" "!Mar 29 02:30" "!Oct 25 02:30"
  "!!Feb 30" "!!Apr 31" "!!Feb 29 2027" "!!9am tomorow" "!!tomorrow fri" "!!now + 1 month 2 days"
  "teatime|--every|1d" "9am mon|--on|mon-fri"
  "18:00|--every|1d" "02:30|--every|1d" "09:00|--on|mon-fri" "10:00|--on|sat,sun"
  "07:30|--every|2w" "+1h|--every|90m"
  "09:00|--every|1mo|--next|8" "2026-03-31 09:00|--every|1mo" "02:30|--every|1mo"
  "2028-02-29 09:00|--every|1y" "Dec 24 18:00|--every|1y" "09:00|--on|1,15"
  "09:00|--on|last|--next|13" "09:00|--on|15|--every|3mo"
)
status=0
for tz in Europe/Berlin Asia/Kathmandu Asia/Kolkata; do
  for c in "${cases[@]}"; do
    # A case marked ! is refused by both in Berlin (a daylight-saving change skips or repeats
    # it); one marked !! is refused by both in every zone.
    everywhere=; [[ $c == '!!'* ]] && everywhere=1 && c=${c#!!}
    refused=; [[ $c == '!'* ]] && refused=1 && c=${c#!}
    IFS='|' read -r -a words <<<"$c"
    args=(schedule w "${words[0]}" m --dry-run --now "$now" "${words[@]:1}")
    want=$(TZ=$tz "$linux_vek" "${args[@]}" 2>&1 || true)
    got=$(TZ=$tz KIV_HOME=$win_home wine "$win_vek" "${args[@]}" 2>&1 | tr -d '\r' || true)
    shape='^[0-9]+ [0-9]{4}-'
    { [ -n "$everywhere" ] || { [ -n "$refused" ] && [ "$tz" = Europe/Berlin ]; }; } &&
      shape='^vek: invalid time'
    if [ "$got" != "$want" ] || ! [[ $want =~ $shape ]]; then
      echo "time_words: TZ=$tz '${c//|/ }': vek.exe said '$got', vek said '$want'" >&2
      status=1
    fi
  done
done
[ ! -e "$home/none" ] || { echo "time_words: a dry run made the home" >&2; status=1; }
[ $status -eq 0 ] && echo "time_words: passed"
exit $status
