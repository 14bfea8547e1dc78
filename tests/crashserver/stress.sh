#!/bin/sh
# Runs crashserver_stress.exe in several processes at once, each for its
# rounds, optionally with plain CPU loops beside them, and prints each
# process's last line. Exits 1 when any round failed.
#   tests/crashserver/stress.sh [build dir] [processes] [rounds] [together] [cpu loops] [beside ms]
# A run of 3 processes x 60 rounds with 20 dying games at once takes about
# three minutes on an idle machine of 8 cores. With [beside ms] the game asks
# for its dump that long after the dying games started, while theirs are
# written, and must have it within 5 seconds; the slowest game of each
# process is printed too.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
processes=${2:-3}
rounds=${3:-60}
together=${4:-20}
loops=${5:-0}
beside=${6:-}

out=$(mktemp -d)
burners=
i=0
while [ "$i" -lt "$loops" ]; do
    sh -c 'while :; do :; done' &
    burners="$burners $!"
    i=$((i + 1))
done

pids=
i=0
while [ "$i" -lt "$processes" ]; do
    "$top/tools/winerun" --build "$build" "$build/bin/crashserver_stress.exe" --rounds="$rounds" \
        --together="$together" ${beside:+--beside="$beside"} > "$out/$i.log" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for pid in $burners; do kill "$pid"; done

for log in "$out"/*.log; do
    grep "FAILED" "$log"
    if [ -n "$beside" ]; then
        sed -n 's/.* game=\([0-9]*\)ms .*/\1/p' "$log" | sort -n | tail -n 1 | sed 's/^/slowest game dump ms=/'
    fi
    tail -n 1 "$log"
done
rm -rf "$out"
exit $status
