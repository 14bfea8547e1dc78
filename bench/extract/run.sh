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

# After the first run of each, what it wrote must be the update.
same_as_data() { diff -r "$data" "$out" >/dev/null || { echo "$1 output differs from the data" >&2; exit 1; }; }

total_ours=0
total_ref=0
memory_ok=yes
for archive in solid nonsolid; do
    path=$update/$archive.7z
    best_of_runs "$runs" "reference $path" "ours $path" same_as_data
    rm -rf "$out"
    report_runs "$path" "reference 7zDec x" "ExtractArchive"
    total_ours=$((total_ours + best_ours))
    total_ref=$((total_ref + best_ref))
done

echo "memory within one block plus the dictionary: $memory_ok"
awk "BEGIN { printf \"ratio=%.2f target>=0.95\n\", $total_ref / $total_ours }"
