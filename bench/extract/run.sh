#!/bin/sh
# Extraction throughput of ExtractArchive on a 200 MiB update (many small
# files and a few large ones), packed solid and non-solid by Debian's 7-Zip,
# against the SDK's own reference extractor (C/Util/7z, built for the same
# target). Both run under Wine and are timed from here, process start
# included (the Wine server is kept up), best of several alternating runs
# each. Peak memory is the
# largest resident size of the process over an idle run of the same program.
#   bench/extract/run.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun="$top/tools/winerun --build $build"
bin=$build/bin
work=$build/bench/extract
data=$build/bench/update/data
out=$work/out
runs=${EXTRACT_BENCH_RUNS:-3}

. "$top/bench/common/archivebench.sh"
ensure_update
mkdir -p "$work"

ours() { run_timed "$work/stat" "$out" $winerun "$bin/extract_bench.exe" "$(winpath "$1")" "$(winpath "$out")\\"; }
reference() { run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" x "$(winpath "$1")"; }

hold_wine_server "$work/hold" "$bin/extract_bench.exe"

# An idle process of each, for the memory figures.
run_timed "$work/stat" "$out" $winerun "$bin/extract_bench.exe" "$(winpath "$work/none.7z")" "$(winpath "$out")\\" >/dev/null || true
idle_ours=$(tail -n 1 "$work/stat")
run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" >/dev/null
idle_ref=$(tail -n 1 "$work/stat")

total_ours=0
total_ref=0
memory_ok=yes
for archive in solid nonsolid; do
    path=$update/$archive.7z
    best_ours=0
    best_ref=0
    peak_ours=0
    peak_ref=0
    i=0
    while [ $i -lt "$runs" ]; do
        t=$(reference "$path")
        k=$(tail -n 1 "$work/stat")
        [ $i -eq 0 ] && { diff -r "$data" "$out" >/dev/null || { echo "reference output differs from the data" >&2; exit 1; }; }
        [ $best_ref -eq 0 ] || [ "$t" -lt $best_ref ] && best_ref=$t
        [ "$k" -gt $peak_ref ] && peak_ref=$k

        t=$(ours "$path")
        k=$(tail -n 1 "$work/stat")
        [ $i -eq 0 ] && { diff -r "$data" "$out" >/dev/null || { echo "ExtractArchive output differs from the data" >&2; exit 1; }; }
        [ $best_ours -eq 0 ] || [ "$t" -lt $best_ours ] && best_ours=$t
        [ "$k" -gt $peak_ours ] && peak_ours=$k
        i=$((i + 1))
    done
    rm -rf "$out"
    set -- $(memory_bound "$path")
    bound=$(($1 + $2))
    over_ours=$((peak_ours * 1024 - idle_ours * 1024))
    over_ref=$((peak_ref * 1024 - idle_ref * 1024))
    [ $over_ours -le $bound ] || memory_ok=no
    echo "$archive.7z ($(($(stat -c %s "$path") / MiB)) MiB packed, 200 MiB unpacked):"
    echo "  reference 7zDec x:  best ${best_ref} ms, $(awk "BEGIN { printf \"%.1f\", 200 * 1000 / $best_ref }") MiB/s, peak $((over_ref / MiB)) MiB over idle"
    echo "  ExtractArchive:     best ${best_ours} ms, $(awk "BEGIN { printf \"%.1f\", 200 * 1000 / $best_ours }") MiB/s, peak $((over_ours / MiB)) MiB over idle"
    echo "  memory bound (largest block $(($1 / MiB)) MiB + dictionary $(($2 / MiB)) MiB): $((bound / MiB)) MiB"
    total_ours=$((total_ours + best_ours))
    total_ref=$((total_ref + best_ref))
done

echo "memory within one block plus the dictionary: $memory_ok"
awk "BEGIN { printf \"ratio=%.2f target>=0.95\n\", $total_ref / $total_ours }"
