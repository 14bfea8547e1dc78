#!/bin/sh
# Data packages, two figures, each ending in its own ratio line:
# 1. lookup: FindPackageEntry over a package of 100,100 entries (100 directories
#    of 1,001 names), hits and misses, against std::lower_bound with the same
#    _stricmp comparison over the same sorted names, in the same program.
# 2. load: every file of the 200 MiB solid update (bench/common) registered as
#    a package and loaded through LoadFile/ReleaseFile, against the SDK's own
#    reference extractor testing the same archive (7zDec t: it decodes every
#    file into memory and writes none). Both run under Wine and are timed from
#    here, process start included (the Wine server is kept up), best of
#    several alternating runs each. Peak memory is the largest resident size
#    over an idle run of the same program, against one block plus the
#    dictionary.
#   bench/packages/run.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
winerun="$top/tools/winerun --build $build"
bin=$build/bin
work=$build/bench/packages
out=$work/out
runs=${PACKAGES_BENCH_RUNS:-3}

. "$top/bench/common/archivebench.sh"
mkdir -p "$work"
hold_wine_server "$work/hold" "$bin/packages_bench.exe"

echo "lookup:"
[ -f "$work/entries.7z" ] || {
    rm -rf "$work/entries"
    mkdir -p "$work/entries"
    (cd "$work/entries" &&
        awk 'BEGIN { for (d = 0; d < 100; ++d) printf "Maps%02d\n", d }' | xargs mkdir &&
        awk 'BEGIN { for (i = 0; i < 100000; ++i) printf "Maps%02d/Tile_%05d.dat\n", i % 100, i }' | xargs touch &&
        7zz a -bso0 -bsp0 "$work/entries.7z.tmp" Maps* >/dev/null)
    mv "$work/entries.7z.tmp" "$work/entries.7z"
    rm -rf "$work/entries"
}
$winerun "$bin/packages_bench.exe" find "$(winpath "$work/entries.7z")" | tr -d '\r'

echo "load:"
ensure_update
archive=$update/solid.7z
# What is timed must be right: every file, every byte.
loaded=$($winerun "$bin/packages_bench.exe" load "$(winpath "$archive")" | tr -d '\r')
expected="$(find "$update/data" -type f | wc -l) files, $((200 * MiB)) bytes"
[ "$loaded" = "$expected" ] || {
    echo "packages_bench load gave \"$loaded\", not \"$expected\"" >&2
    exit 1
}
ours() { run_timed "$work/stat" "$out" $winerun "$bin/packages_bench.exe" load "$(winpath "$archive")"; }
reference() { run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" t "$(winpath "$archive")"; }

# An idle process of each, for the memory figures.
run_timed "$work/stat" "$out" $winerun "$bin/packages_bench.exe" load "$(winpath "$work/none.7z")" >/dev/null || true
idle_ours=$(tail -n 1 "$work/stat")
run_timed "$work/stat" "$out" $winerun "$bin/7zDec.exe" >/dev/null
idle_ref=$(tail -n 1 "$work/stat")

best_of_runs "$runs" reference ours
rm -rf "$out"
memory_ok=yes
report_runs "$archive" "reference 7zDec t" "LoadFile and ReleaseFile"
echo "memory within one block plus the dictionary: $memory_ok"
awk "BEGIN { printf \"ratio=%.2f target>=0.95\n\", $best_ref / $best_ours }"
