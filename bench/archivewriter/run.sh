#!/bin/sh
# Packs a 64 MiB full-memory minidump into memory with CompressArchive and
# compares time and archive size with Debian's `7zz a` (default settings) on
# the same file, best of three runs each, alternating.
#   bench/archivewriter/run.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
work=$(mktemp -d /tmp/archivewriter-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

bench() { "$top/tools/winerun" --build "$build" "$build/bin/archivewriter_bench.exe" "$@"; }
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

dump="$work/game.dmp"
bench make "$(windows_path "$dump")" 64 | tr -d '\r'

# Rounds alternate between the reference (7-Zip's own command line, native,
# default settings) and ours, so that load from elsewhere on the machine
# weighs on both alike; the best time of each counts.
min() { echo "$1 $2" | awk '{ print ($2 == "" || $1 < $2) ? $1 : $2 }'; }
ref_time=
our_time=
i=0
while [ $i -lt $runs ]; do
    rm -f "$work/ref.7z"
    start=$(date +%s.%N)
    7zz a -bso0 -bsp0 "$work/ref.7z" "$dump"
    stop=$(date +%s.%N)
    ref_time=$(min "$(echo "$stop $start" | awk '{ printf "%.3f", $1 - $2 }')" "$ref_time")
    ref_size=$(stat -c %s "$work/ref.7z")

    ours=$(bench pack "$(windows_path "$dump")" 1 | tr -d '\r')
    our_time=$(min "$(echo "$ours" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')" "$our_time")
    our_size=$(echo "$ours" | sed -n 's/.*size=\([0-9]*\).*/\1/p')
    i=$((i + 1))
done
ref_method=$(7zz l -slt "$work/ref.7z" | awk -F' = ' '/^Method = / { m = $2 } END { print m }')

echo "input: 64 MiB full-memory minidump of a process holding game-like data"
echo "reference 7zz a (native x86-64, method $ref_method): ${ref_time} s, ${ref_size} bytes"
echo "CompressArchive (i686 under Wine, into memory): ${our_time} s, ${our_size} bytes"
echo "note: the reference runs natively; ours runs as 32-bit code under Wine (its start-up is not timed)"
awk -v ot="$our_time" -v rt="$ref_time" -v os="$our_size" -v rs="$ref_size" 'BEGIN {
    printf "size_ratio=%.3f target<=1.02\n", os / rs
    printf "ratio=%.2f target<=1.5 size_ratio=%.3f size_target<=1.02\n", ot / rt, os / rs
}'
