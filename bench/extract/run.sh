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
data=$work/data
out=$work/out
runs=${EXTRACT_BENCH_RUNS:-3}
MiB=1048576

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# The update: binaries and headers of this machine, cut into many small files
# and a few large ones, and one large file of random bytes. Made once.
make_data() {
    rm -rf "$data" "$data.tmp"
    mkdir -p "$data.tmp/small/bin" "$data.tmp/small/text" "$data.tmp/large"
    blobs=$work/blobs
    mkdir -p "$blobs"
    find /usr/lib -type f -size +64k 2>/dev/null | LC_ALL=C sort | xargs cat 2>/dev/null |
        head -c $((110 * MiB)) > "$blobs/bin" || true
    find /usr/include /usr/share/mingw-w64/include -type f -name '*.h' 2>/dev/null | LC_ALL=C sort |
        xargs cat 2>/dev/null | head -c $((70 * MiB)) > "$blobs/text" || true
    [ "$(stat -c %s "$blobs/bin")" -eq $((110 * MiB)) ] && [ "$(stat -c %s "$blobs/text")" -eq $((70 * MiB)) ] || {
        echo "not enough input data on this machine" >&2
        exit 1
    }
    head -c $((60 * MiB)) "$blobs/bin" | split -b 16k -a 4 - "$data.tmp/small/bin/f"
    tail -c +$((60 * MiB + 1)) "$blobs/bin" > "$data.tmp/large/program.bin"
    head -c $((30 * MiB)) "$blobs/text" | split -b 6k -a 4 - "$data.tmp/small/text/t"
    tail -c +$((30 * MiB + 1)) "$blobs/text" > "$data.tmp/large/headers.txt"
    head -c $((20 * MiB)) /dev/urandom > "$data.tmp/large/random.bin"
    rm -rf "$blobs"
    mv "$data.tmp" "$data"
}

# File items only: the update archive holds no directory items.
make_archive() {
    name=$1
    shift
    rm -f "$work/$name"
    (cd "$data" && find small large -type f | LC_ALL=C sort > "$work/list" &&
        7zz a -bso0 -bsp0 "$@" "$work/$name" @"$work/list" >/dev/null)
}

[ -f "$work/solid.7z" ] && [ -f "$work/nonsolid.7z" ] && [ -d "$data" ] || {
    mkdir -p "$work"
    echo "making the 200 MiB update and its archives (once)..."
    make_data
    make_archive solid.7z -ms=on
    make_archive nonsolid.7z -ms=off
}

# The largest block's unpacked size plus the dictionary of the archive's method.
memory_bound() {
    7zz l -slt "$1" | awk '
        /^Method = / { if (match($0, /LZMA2?:[0-9]+[kmg]?/)) {
            v = substr($0, RSTART, RLENGTH); sub(/.*:/, "", v)
            u = substr(v, length(v)); n = v + 0
            if (u == "k") d = n * 1024; else if (u == "m") d = n * 1048576
            else if (u == "g") d = n * 1073741824; else d = 2 ^ n
            if (d > dict) dict = d } }
        /^Size = / { size = $3 }
        /^Block = / { block[$3] += size; if (block[$3] > max) max = block[$3] }
        END { printf "%d %d\n", max, dict }'
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run_timed <stat file> <command...>: runs in the clean output directory;
# prints the milliseconds taken, leaves "<peak KiB>" in the stat file.
run_timed() {
    stat=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    sync
    start=$(now_ms)
    (cd "$out" && /usr/bin/time -f '%M' -o "$stat" "$@" >/dev/null)
    end=$(now_ms)
    echo $((end - start))
}

ours() { run_timed "$work/stat" $winerun "$bin/extract_bench.exe" "$(winpath "$1")" "$(winpath "$out")\\"; }
reference() { run_timed "$work/stat" $winerun "$bin/7zDec.exe" x "$(winpath "$1")"; }

# One Wine process waits through all runs, so that none of them starts the
# Wine server; it ends when its input closes.
rm -f "$work/hold"
mkfifo "$work/hold"
$winerun "$bin/extract_bench.exe" --hold < "$work/hold" >/dev/null 2>&1 &
holder=$!
exec 7>"$work/hold"
trap 'exec 7>&-; wait $holder || true; rm -f "$work/hold"' EXIT

# An idle process of each, for the memory figures.
run_timed "$work/stat" $winerun "$bin/extract_bench.exe" "$(winpath "$work/none.7z")" "$(winpath "$out")\\" >/dev/null || true
idle_ours=$(tail -n 1 "$work/stat")
run_timed "$work/stat" $winerun "$bin/7zDec.exe" >/dev/null
idle_ref=$(tail -n 1 "$work/stat")

total_ours=0
total_ref=0
memory_ok=yes
for archive in solid nonsolid; do
    path=$work/$archive.7z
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
